/*
 * Opens the k-mer index of one sequence database for searching. The constructor first decides
 * whether the index must be built: when it is missing, or when it is outdated and was made from
 * this database. It then reads and checks the header and directory, confirms the index names this
 * database, opens the database and checks the position table against it. Afterwards
 * GetFilePosition and GetFilePositions map sequence IDs to byte offsets through the table at
 * OffsetPart2. GetKmers and ReadKmers load a k-mer value's occurrence block through the directory
 * read from OffsetPart3. Problems in the file itself go through Damaged, and disagreement with the
 * database goes through Mismatch; both raise TIndexError.
 */
#include "query/KV_DBIndexReader.h"

#include "platform/KV_TaskPool.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// The file name part of a stored database name, which may come from a system whose folders are
// separated by backslashes.
std::string StoredFileName(const std::string& aStoredName)
{
    // Takes the text after the last slash or backslash, so "dir\\x.fa" gives "x.fa"; a name
    // without either comes back whole.
    const auto separator = aStoredName.find_last_of("/\\");
    return separator == std::string::npos ? aStoredName : aStoredName.substr(separator + 1);
}

bool SameDatabase(const std::string& aStoredName, const std::string& aDBFileName)
{
    // Only file names are compared, so an index made from the same database in another folder
    // still counts as its own; a match by either extraction is enough.
    const std::string name = ExtractFileName(aDBFileName);
    return ExtractFileName(aStoredName) == name || StoredFileName(aStoredName) == name;
}

} // namespace

TDBIndexReader::TDBIndexReader(const std::string& aSequenceFileName,
                               TIndexProgressEventType aOnProgress,
                               TStopToken aStop)
    : fIndexFileName(IndexFileNameOf(aSequenceFileName))
    , fProgressEvent(std::move(aOnProgress))
{
    CheckIndexNameIsFree(aSequenceFileName);
    const TIndexState state = CheckIndexState(aSequenceFileName);
    // An existing index is kept as it is when it is current, or when the database file is missing
    // and there is nothing to rebuild from.
    bool build = !state.Exists;
    if (!build && FileExists(aSequenceFileName) && !state.Current) {
        // An outdated index is rebuilt, but only when it is this database's own: the index of a
        // namesake with another extension must not be overwritten behind the user's back.
        std::string storedName;
        try {
            TFileStream stream(fIndexFileName, TFileStream::TMode::Read);
            // The header is read through its own stream, which closes before the builder may
            // overwrite the file.
            storedName = ReadIndexHeader(stream, stream.Size()).DatabaseName;
        } catch (const std::exception&) {
            // Unreadable and outdated: nothing worth keeping.
        }
        // An empty stored name (an unreadable header) never blocks the rebuild.
        if (!storedName.empty() && !SameDatabase(storedName, aSequenceFileName)) {
            throw TIndexError(fIndexFileName + ": this index belongs to " + storedName +
                              ", not to " + aSequenceFileName +
                              " (databases whose names differ only in their extension share "
                              "one index file); delete the file to index " +
                              ExtractFileName(aSequenceFileName) + " instead");
        }
        build = true;
        if (state.HasFingerprint) {
            Report(state.Reason + "; rebuilding it");
        }
    }
    if (!build) {
        RemoveFilesOfKilledBuilds(aSequenceFileName);
    }
    if (build) {
        Report("Creating index ...");
        TKVIndex builder;
        builder.AddDatabase(aSequenceFileName);
        builder.OnProgress(fProgressEvent);
        builder.SkipCurrentIndexes(true);
        builder.SetStopToken(aStop);
        // A build that stopped on request unwinds the constructor as TStopRequested, the same way
        // a stop inside any other long operation does.
        if (!builder.Start()) {
            throw TStopRequested();
        }
    }
    Report("Reading index " + fIndexFileName + " ...");
    ReadIndex();
    // Repeated after reading, because a fresh or current index has not yet been matched against
    // this database.
    if (!SameDatabase(DatabaseName, aSequenceFileName)) {
        throw TIndexError(fIndexFileName + ": this index belongs to " + DatabaseName + ", not to " +
                          aSequenceFileName +
                          " (databases whose names differ only in their extension share one "
                          "index file); delete the file to index " +
                          ExtractFileName(aSequenceFileName) + " instead");
    }
    // Must come before CheckPositionTable: it sets fDatabaseSize, which bounds the last position,
    // and fDatabase, without which record starts are not checked.
    OpenDatabase(aSequenceFileName);
    CheckPositionTable();
    Report("Reading index finished ...");
}

TDBIndexReader::~TDBIndexReader() = default;

void TDBIndexReader::Report(const std::string& aText)
{
    if (fProgressEvent) {
        // Reports a Note with Fraction -1, meaning that it has no fraction, and passes this reader
        // as the sender.
        fProgressEvent(this, TProgress{TProgressStage::Note, -1, aText});
    }
}

void TDBIndexReader::Damaged(const std::string& aProblem) const
{
    // The advice differs from Mismatch: a damaged file is deleted, while a mismatched one is
    // rebuilt.
    throw TIndexError(fIndexFileName + ": " + aProblem +
                      "; delete the file and the next search rebuilds it");
}

void TDBIndexReader::Mismatch(const std::string& aProblem) const
{
    throw TIndexError(fIndexFileName + ": index does not match its database; rebuild (" + aProblem +
                      ")");
}

void TDBIndexReader::OpenDatabase(const std::string& aSequenceFileName)
{
    fDatabaseName = aSequenceFileName;
    try {
        // A database that cannot be opened leaves fDatabase null, and every record-start check
        // then returns at once.
        fDatabase = std::make_unique<TFileStream>(aSequenceFileName, TFileStream::TMode::Read);
    } catch (const TFileError&) {
        return; // the search reports a database it cannot read
    }
    fDatabaseSize = fDatabase->Size();
    // Zeroed so that a database shorter than two bytes matches no signature below.
    unsigned char start[2] = {0, 0};
    fDatabase->ReadAt(0, start, sizeof start);
    // The gzip signature. A size of -1 switches off the check of the last position against the
    // database size.
    if (start[0] == 0x1F && start[1] == 0x8B) {
        // Compressed: positions count the uncompressed text, which is not at hand here.
        fDatabase.reset();
        fDatabaseSize = -1;
    } else if (start[0] == 0xFF && start[1] == 0xFE) {
        fCharacterBytes = 2;
        fBigEndian = false;
    } else if (start[0] == 0xFE && start[1] == 0xFF) {
        fCharacterBytes = 2;
        fBigEndian = true;
    }
}

bool TDBIndexReader::PositionTableLooksRight(uint32_t aFirst,
                                             uint32_t aLast,
                                             std::vector<int64_t>& aBuffer)
{
    // One entry before the stretch, for the order across its start.
    const uint32_t from = aFirst == 0 ? 0 : aFirst - 1;
    // Example: with aFirst 65,536 and aLast 131,072, from is 65,535, and the 65,537 entries read
    // include the previous stretch's last entry as the first "before".
    aBuffer.resize(aLast - from);
    const std::size_t bytes = aBuffer.size() * sizeof(int64_t);
    if (IndexFileStream->ReadAt(OffsetPart2 + 8 * int64_t{from}, aBuffer.data(), bytes) != bytes) {
        return false;
    }
    // Branch-free, so that it runs in vector registers.
    bool ascending = aFirst > 0 || aBuffer[0] == 0;
    int64_t before = aFirst == 0 ? -1 : aBuffer[0];
    for (std::size_t i = aFirst - from; i < aBuffer.size(); ++i) {
        // &= instead of an early return keeps the loop free of branches.
        ascending &= aBuffer[i] > before;
        before = aBuffer[i];
    }
    // Sequence 0 alone may lie at the end (an empty database).
    const bool lastIsSequence0 = aLast == 1;
    // Only the last entry is compared with the size, because the entries before it are all
    // smaller.
    return ascending && (fDatabaseSize < 0 || lastIsSequence0 || before < fDatabaseSize);
}

void TDBIndexReader::CheckPositionTable()
{
    // The common case first, in stretches on the task pool when the table is large: every
    // position after the one before, the last inside the database. Only when a stretch is not so
    // does the walk below, in table order, find and name the first entry that is wrong.
    constexpr uint32_t Stretch = 65536; // entries read at once (512 KB)
    // 262,144 entries. Below that, or with one worker, every stretch is checked on this thread.
    constexpr uint32_t ParallelFrom = 4 * Stretch;
    // Rounds up: 200,000 sequences give 4 stretches, the last one holding 3,392 entries.
    const uint32_t stretches = (SequenceCount + Stretch - 1) / Stretch;
    std::atomic<bool> wrong{false};
    // The shared flag lets every task stop soon after any stretch fails. Relaxed order is enough,
    // since it is read again only after pool.Wait.
    const auto check = [this, &wrong](uint32_t aFrom, uint32_t aTo) {
        std::vector<int64_t> buffer;
        for (uint32_t s = aFrom; s < aTo && !wrong.load(std::memory_order_relaxed); ++s) {
            const uint32_t first = s * Stretch;
            if (!PositionTableLooksRight(first, std::min(SequenceCount, first + Stretch), buffer)) {
                wrong = true;
            }
        }
    };
    if (SequenceCount >= ParallelFrom && WorkerThreads() > 1) {
        // Up to two tasks per worker. With 100 stretches and 8 workers, 16 tasks cover stretches
        // 100·t/16 to 100·(t+1)/16, which tile 0 to 100 without gap or overlap.
        const auto tasks =
            static_cast<uint32_t>(std::min<std::size_t>(stretches, 2 * WorkerThreads()));
        TTaskPool pool;
        for (uint32_t t = 0; t < tasks; ++t) {
            // check is captured by reference, which holds because Wait returns only after every
            // task has ended.
            pool.Run([&check, t, tasks, stretches] {
                check(stretches * t / tasks, stretches * (t + 1) / tasks);
            });
        }
        // Rethrows on this thread any exception a task raised.
        pool.Wait();
    } else {
        check(0, stretches);
    }
    if (!wrong) {
        return;
    }
    // Reached only when some stretch failed. Mismatch and Damaged throw, so the walk ends at the
    // first wrong entry in table order.
    std::vector<int64_t> table;
    int64_t previous = -1;
    for (uint32_t first = 0; first < SequenceCount; first += Stretch) {
        // The last chunk may be shorter than Stretch.
        table.resize(std::min(Stretch, SequenceCount - first));
        const std::size_t bytes = table.size() * sizeof(int64_t);
        if (IndexFileStream->ReadAt(OffsetPart2 + 8 * int64_t{first}, table.data(), bytes) !=
            bytes) {
            Damaged("the position table ends early");
        }
        for (std::size_t i = 0; i < table.size(); ++i) {
            const int64_t position = table[i];
            const uint32_t id = first + static_cast<uint32_t>(i);
            // These rules match PositionTableLooksRight: sequence 0 at 0, each later position
            // strictly greater, and every position except sequence 0's below a known database
            // size.
            if (id == 0 && position != 0) {
                Mismatch("the position of sequence 0 is " + GroupedNumber(position) + ", not 0");
            }
            if (id > 0 && position <= previous) {
                Mismatch("the position of sequence " + GroupedNumber(id) + " is " +
                         GroupedNumber(position) + ", not after that of sequence " +
                         GroupedNumber(id - 1) + ", " + GroupedNumber(previous));
            }
            if (id > 0 && fDatabaseSize >= 0 && position >= fDatabaseSize) {
                Mismatch("the position of sequence " + GroupedNumber(id) + " is " +
                         GroupedNumber(position) + ", but " + ExtractFileName(fDatabaseName) +
                         " has " + GroupedNumber(fDatabaseSize) + " bytes");
            }
            previous = position;
        }
    }
}

// aBytes holds the character before a position and the character at it; a record starts after a
// line end with '>' or '@'. The caller supplies 2 × fCharacterBytes bytes, and in UTF-16 the zero
// high byte comes first when big-endian and second when little-endian.
bool TDBIndexReader::StartsRecord(const unsigned char* aBytes) const
{
    const auto isLineEnd = [](unsigned char c) { return c == '\n' || c == '\r'; };
    const auto isMarker = [](unsigned char c) { return c == '>' || c == '@'; };
    if (fCharacterBytes == 1) {
        return isLineEnd(aBytes[0]) && isMarker(aBytes[1]);
    }
    if (fBigEndian) {
        return aBytes[0] == 0 && isLineEnd(aBytes[1]) && aBytes[2] == 0 && isMarker(aBytes[3]);
    }
    return isLineEnd(aBytes[0]) && aBytes[1] == 0 && isMarker(aBytes[2]) && aBytes[3] == 0;
}

void TDBIndexReader::CheckRecordStart(uint32_t aID, int64_t aPosition)
{
    // Record 0 starts at 0 even when text comes before its header.
    if (aPosition == 0 || !fDatabase) {
        return;
    }
    const int64_t unit = fCharacterBytes;
    unsigned char bytes[4] = {0, 0, 0, 0};
    // A position less than one character in has no character before it, and a short read counts as
    // no record start.
    const bool starts =
        aPosition >= unit &&
        fDatabase->ReadAt(aPosition - unit, bytes, static_cast<std::size_t>(2 * unit)) ==
            static_cast<std::size_t>(2 * unit) &&
        StartsRecord(bytes);
    if (!starts) {
        Mismatch("sequence " + GroupedNumber(aID) + " is said to start at byte " +
                 GroupedNumber(aPosition) + " of " + ExtractFileName(fDatabaseName) +
                 ", where no record starts");
    }
}

void TDBIndexReader::ReadIndex()
{
    IndexFileStream = std::make_unique<TFileStream>(fIndexFileName, TFileStream::TMode::Read);
    const int64_t fileSize = IndexFileStream->Size();
    TIndexHeader header;
    try {
        // A header error becomes Damaged, so its message carries the delete advice.
        header = ReadIndexHeader(*IndexFileStream, fileSize);
    } catch (const TIndexHeaderError& e) {
        Damaged(e.what());
    }
    kmerSize = header.kmerSize;
    SequenceCount = header.SequenceCount;
    DatabaseName = header.DatabaseName;
    OffsetPart2 = header.OffsetPart2();
    OffsetPart3 = header.OffsetPart3();
    const int64_t OffsetPart4 = header.OffsetPart4();
    // OffsetPart4 is where the first occurrence block begins.
    if (OffsetPart4 > fileSize) {
        Damaged("the file is truncated: its directory would end at offset " +
                GroupedNumber(OffsetPart4) + ", but the file has " + GroupedNumber(fileSize) +
                " bytes");
    }

    NewFilePosOfIndex.resize(IndexDirectoryLength);
    IndexFileStream->ReadAt(OffsetPart3, NewFilePosOfIndex.data(),
                            static_cast<std::size_t>(IndexDirectoryBytes));
    // The blocks must lie back to back in directory order from OffsetPart4 to the exact end of the
    // file, each one a 4-byte count plus 8 bytes per occurrence. Example: at OffsetPart4 1,000, a
    // count of 3 gives a 28-byte block, so the next block is expected at 1,028.
    int64_t expected = OffsetPart4;
    for (uint32_t k = 0; k < IndexDirectoryLength; ++k) {
        const TFilePosEntry& entry = NewFilePosOfIndex[k];
        // A value with no occurrences must hold -1 and take no space.
        if (entry.count == 0) {
            if (entry.FilePosition != -1) {
                Damaged("directory entry " + GroupedNumber(k) +
                        " has no occurrences but points to offset " +
                        GroupedNumber(entry.FilePosition));
            }
            continue;
        }
        const int64_t blockBytes = 4 + 8 * int64_t{entry.count};
        // Written as a subtraction, so that a huge stored offset cannot overflow a sum.
        if (entry.FilePosition < 0 || entry.FilePosition > fileSize - blockBytes) {
            Damaged("directory entry " + GroupedNumber(k) +
                    " points past the end of the file (block of " + GroupedNumber(blockBytes) +
                    " bytes at offset " + GroupedNumber(entry.FilePosition) + ", size " +
                    GroupedNumber(fileSize) + ")");
        }
        if (entry.FilePosition != expected) {
            Damaged("directory entry " + GroupedNumber(k) + " points to offset " +
                    GroupedNumber(entry.FilePosition) + ", but its block starts at " +
                    GroupedNumber(expected));
        }
        expected += blockBytes;
    }
    // Also reached when the directory accounts for fewer bytes than the file has.
    if (expected != fileSize) {
        Damaged("the file has " + GroupedNumber(fileSize - expected) +
                " bytes after its last block");
    }
}

int64_t TDBIndexReader::GetFilePosition(uint32_t aID)
{
    if (aID >= SequenceCount) {
        throw TIndexError(fIndexFileName + ": sequence ID " + GroupedNumber(aID) +
                          " asked for, but the index holds " + GroupedNumber(SequenceCount) +
                          " sequences");
    }
    int64_t position = -1;
    // Widening to int64_t keeps 8 × aID from wrapping in 32 bits for IDs above about 536 million.
    if (IndexFileStream->ReadAt(OffsetPart2 + 8 * int64_t{aID}, &position, sizeof position) !=
            sizeof position ||
        position < 0) {
        Damaged("the position of sequence " + GroupedNumber(aID) + " is " +
                GroupedNumber(position));
    }
    // Also raises Mismatch when the position is not at a record start.
    CheckRecordStart(aID, position);
    return position;
}

void TDBIndexReader::CheckRecordStart(uint32_t aID,
                                      int64_t aPosition,
                                      const unsigned char aBytes[2])
{
    // Bytes that show a record start end the check; any others may just not have been read, and
    // the database says.
    if (!fDatabase || fCharacterBytes != 1 || aPosition < 1 || !StartsRecord(aBytes)) {
        // Falls back to a fresh read of the database, which raises the error.
        CheckRecordStart(aID, aPosition);
    }
}

void TDBIndexReader::GetFilePositions(std::span<const uint32_t> aIDs,
                                      std::span<int64_t> aPositions,
                                      bool aCheckStarts)
{
    // Table entries read at once at most (64 KB).
    constexpr uint32_t Stretch = 8192;
    // The record starts of positions that follow each other closely are checked from one read of
    // the database: a read costs about as much as copying a few kilobytes, and a search asks for
    // many positions a few hundred bytes apart. A read spans at most StartBytes, and no gap of
    // more than StartGap bytes between two positions.
    constexpr int64_t StartBytes = 65536;
    constexpr int64_t StartGap = 4096;
    const int64_t unit = fCharacterBytes;
    // Entries tableFirst to tableFirst + tableLength - 1 of the position table, and the
    // database's bytes from startsFirst on, startsLength of them; made when first needed.
    std::unique_ptr<int64_t[]> table;
    uint32_t tableFirst = 0;
    std::size_t tableLength = 0;
    std::unique_ptr<unsigned char[]> starts;
    int64_t startsFirst = 0;
    int64_t startsLength = 0;
    // A negative entry counts as not held, so GetFilePosition reads it again and raises Damaged.
    const auto inTable = [&](uint32_t aID) {
        return aID >= tableFirst && aID - tableFirst < tableLength && table[aID - tableFirst] >= 0;
    };
    for (std::size_t i = 0; i < aIDs.size() && i < aPositions.size(); ++i) {
        const uint32_t id = aIDs[i];
        // Looks ahead over IDs that rise strictly and stay within Stretch of id. Example: for IDs
        // 10, 12, 9,000, last is 12, so entries 10 to 12 are read; 9,000 − 10 is too far.
        if (id < tableFirst || id - tableFirst >= tableLength) {
            uint32_t last = id;
            for (std::size_t j = i + 1; j < aIDs.size() && aIDs[j] > last && aIDs[j] - id < Stretch;
                 ++j) {
                last = aIDs[j];
            }
            tableLength = 0;
            // A lone ID, or a run reaching past SequenceCount, reads no table. With tableLength 0,
            // GetFilePosition then does the read and the range check.
            if (last > id && last < SequenceCount) {
                if (!table) {
                    table = std::make_unique_for_overwrite<int64_t[]>(Stretch);
                }
                const std::size_t got = IndexFileStream->ReadAt(
                    OffsetPart2 + 8 * int64_t{id}, table.get(), (last - id + 1) * sizeof(int64_t));
                // A short read narrows the window to the whole entries that arrived.
                tableLength = got / sizeof(int64_t);
                tableFirst = id;
            }
        }
        if (!inTable(id)) {
            aPositions[i] = GetFilePosition(id); // one read, and the error it may raise
            continue;
        }
        const int64_t position = table[id - tableFirst];
        aPositions[i] = position;
        if (!aCheckStarts) {
            continue;
        }
        // These cases need no bytes from before the position, or cannot have any, so they go
        // straight to the single check.
        if (position == 0 || !fDatabase || position < unit) {
            CheckRecordStart(id, position);
            continue;
        }
        const int64_t from = position - unit;
        // The database is read again only when the two characters around this position are outside
        // the cached window.
        if (from < startsFirst || from + 2 * unit > startsFirst + startsLength) {
            int64_t to = from + 2 * unit;
            int64_t previous = position;
            // Extends the read over the next positions while they rise, lie at most StartGap apart
            // and keep the span within StartBytes, the buffer's size. Example with one-byte
            // characters: positions 1,000, 1,300 and 1,700 give one read of 702 bytes from 999.
            for (std::size_t j = i + 1; j < aIDs.size() && inTable(aIDs[j]); ++j) {
                const int64_t next = table[aIDs[j] - tableFirst];
                if (next <= previous || next - previous > StartGap ||
                    next + unit - from > StartBytes) {
                    break;
                }
                previous = next;
                to = next + unit;
            }
            if (!starts) {
                starts = std::make_unique_for_overwrite<unsigned char[]>(StartBytes);
            }
            startsLength = static_cast<int64_t>(
                fDatabase->ReadAt(from, starts.get(), static_cast<std::size_t>(to - from)));
            startsFirst = from;
        }
        // A short read (the database shrank) leaves the check to CheckRecordStart, which raises
        // the error.
        if (from + 2 * unit > startsFirst + startsLength ||
            !StartsRecord(starts.get() + (from - startsFirst))) {
            CheckRecordStart(id, position);
        }
    }
}

void TDBIndexReader::GetKmers(uint16_t akmerVal, uint32_t& aKmerCount, TIndexColArray& aEntry)
{
    // Stays 0 for a value with no occurrences, and nothing is read then.
    aKmerCount = 0;
    const uint32_t count = KmerCount(akmerVal);
    if (count == 0) {
        return;
    }
    // aEntry only grows, so a reused array keeps its size; aKmerCount says how many entries are
    // valid.
    if (aEntry.size() < count) {
        aEntry.resize(count);
    }
    ReadKmers(akmerVal, aEntry);
    aKmerCount = count;
}

void TDBIndexReader::ReadKmers(uint16_t akmerVal, std::span<TIndexCol> aInto)
{
    // A block is a 4-byte count followed by count TIndexCol entries.
    const TFilePosEntry& entry = NewFilePosOfIndex[akmerVal];
    if (entry.count == 0) {
        return;
    }
    uint32_t count = 0;
    IndexFileStream->ReadAt(entry.FilePosition, &count, sizeof count);
    if (count != entry.count) {
        Damaged("the block of k-mer value " + GroupedNumber(akmerVal) + " holds " +
                GroupedNumber(count) + " occurrences, but its directory entry says " +
                GroupedNumber(entry.count));
    }
    const std::size_t bytes = std::size_t{count} * sizeof(TIndexCol);
    // A span too small for the block is treated like a block that ends early.
    if (aInto.size() < count ||
        IndexFileStream->ReadAt(entry.FilePosition + 4, aInto.data(), bytes) != bytes) {
        Damaged("the block of k-mer value " + GroupedNumber(akmerVal) + " ends early");
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Every occurrence must name an existing sequence and carry a non-zero offset.
        if (aInto[i].ID >= SequenceCount || aInto[i].Offset == 0) {
            Damaged("the block of k-mer value " + GroupedNumber(akmerVal) + " holds sequence ID " +
                    GroupedNumber(aInto[i].ID) + " at offset " + GroupedNumber(aInto[i].Offset) +
                    ", but the index holds " + GroupedNumber(SequenceCount) + " sequences");
        }
    }
}
