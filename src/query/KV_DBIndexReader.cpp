#include "query/KV_DBIndexReader.h"

#include <algorithm>
#include <cstring>

namespace {

// The file name part of a stored database name, which may come from a system whose folders are
// separated by backslashes.
std::string StoredFileName(const std::string& aStoredName)
{
    const auto separator = aStoredName.find_last_of("/\\");
    return separator == std::string::npos ? aStoredName : aStoredName.substr(separator + 1);
}

bool SameDatabase(const std::string& aStoredName, const std::string& aDBFileName)
{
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
    bool build = !state.Exists;
    if (!build && FileExists(aSequenceFileName) && !state.Current) {
        // An outdated index is rebuilt, but only when it is this database's own: the index of a
        // namesake with another extension must not be overwritten behind the user's back.
        std::string storedName;
        try {
            TFileStream stream(fIndexFileName, TFileStream::TMode::Read);
            storedName = ReadIndexHeader(stream, stream.Size()).DatabaseName;
        } catch (const std::exception&) {
            // Unreadable and outdated: nothing worth keeping.
        }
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
        if (!builder.Start()) {
            throw TStopRequested();
        }
    }
    Report("Reading index " + fIndexFileName + " ...");
    ReadIndex();
    if (!SameDatabase(DatabaseName, aSequenceFileName)) {
        throw TIndexError(fIndexFileName + ": this index belongs to " + DatabaseName + ", not to " +
                          aSequenceFileName +
                          " (databases whose names differ only in their extension share one "
                          "index file); delete the file to index " +
                          ExtractFileName(aSequenceFileName) + " instead");
    }
    OpenDatabase(aSequenceFileName);
    CheckPositionTable();
    Report("Reading index finished ...");
}

TDBIndexReader::~TDBIndexReader() = default;

void TDBIndexReader::Report(const std::string& aText)
{
    if (fProgressEvent) {
        fProgressEvent(this, TProgress{TProgressStage::Note, -1, aText});
    }
}

void TDBIndexReader::Damaged(const std::string& aProblem) const
{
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
        fDatabase = std::make_unique<TFileStream>(aSequenceFileName, TFileStream::TMode::Read);
    } catch (const TFileError&) {
        return; // the search reports a database it cannot read
    }
    fDatabaseSize = fDatabase->Size();
    unsigned char start[2] = {0, 0};
    fDatabase->ReadAt(0, start, sizeof start);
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

void TDBIndexReader::CheckPositionTable()
{
    constexpr uint32_t Stretch = 65536; // entries read at once (512 KB)
    std::vector<int64_t> table;
    int64_t previous = -1;
    for (uint32_t first = 0; first < SequenceCount; first += Stretch) {
        table.resize(std::min(Stretch, SequenceCount - first));
        const std::size_t bytes = table.size() * sizeof(int64_t);
        if (IndexFileStream->ReadAt(OffsetPart2 + 8 * int64_t{first}, table.data(), bytes) !=
            bytes) {
            Damaged("the position table ends early");
        }
        for (std::size_t i = 0; i < table.size(); ++i) {
            const int64_t position = table[i];
            const uint32_t id = first + static_cast<uint32_t>(i);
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

void TDBIndexReader::CheckRecordStart(uint32_t aID, int64_t aPosition)
{
    // Record 0 starts at 0 even when text comes before its header.
    if (aPosition == 0 || !fDatabase) {
        return;
    }
    const int64_t unit = fCharacterBytes;
    unsigned char bytes[4] = {0, 0, 0, 0};
    bool starts = false;
    if (aPosition >= unit &&
        fDatabase->ReadAt(aPosition - unit, bytes, static_cast<std::size_t>(2 * unit)) ==
            static_cast<std::size_t>(2 * unit)) {
        const auto isLineEnd = [](unsigned char c) { return c == '\n' || c == '\r'; };
        const auto isMarker = [](unsigned char c) { return c == '>' || c == '@'; };
        if (unit == 1) {
            starts = isLineEnd(bytes[0]) && isMarker(bytes[1]);
        } else if (fBigEndian) {
            starts = bytes[0] == 0 && isLineEnd(bytes[1]) && bytes[2] == 0 && isMarker(bytes[3]);
        } else {
            starts = isLineEnd(bytes[0]) && bytes[1] == 0 && isMarker(bytes[2]) && bytes[3] == 0;
        }
    }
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
    if (OffsetPart4 > fileSize) {
        Damaged("the file is truncated: its directory would end at offset " +
                GroupedNumber(OffsetPart4) + ", but the file has " + GroupedNumber(fileSize) +
                " bytes");
    }

    NewFilePosOfIndex.resize(IndexDirectoryLength);
    IndexFileStream->ReadAt(OffsetPart3, NewFilePosOfIndex.data(),
                            static_cast<std::size_t>(IndexDirectoryBytes));
    int64_t expected = OffsetPart4;
    for (uint32_t k = 0; k < IndexDirectoryLength; ++k) {
        const TFilePosEntry& entry = NewFilePosOfIndex[k];
        if (entry.count == 0) {
            if (entry.FilePosition != -1) {
                Damaged("directory entry " + GroupedNumber(k) +
                        " has no occurrences but points to offset " +
                        GroupedNumber(entry.FilePosition));
            }
            continue;
        }
        const int64_t blockBytes = 4 + 8 * int64_t{entry.count};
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
    if (IndexFileStream->ReadAt(OffsetPart2 + 8 * int64_t{aID}, &position, sizeof position) !=
            sizeof position ||
        position < 0) {
        Damaged("the position of sequence " + GroupedNumber(aID) + " is " +
                GroupedNumber(position));
    }
    CheckRecordStart(aID, position);
    return position;
}

void TDBIndexReader::GetFilePositions(std::span<const uint32_t> aIDs, std::span<int64_t> aPositions)
{
    // Table entries read at once at most (64 KB).
    constexpr uint32_t Stretch = 8192;
    std::vector<int64_t> table;
    uint32_t tableFirst = 0;
    for (std::size_t i = 0; i < aIDs.size() && i < aPositions.size(); ++i) {
        const uint32_t id = aIDs[i];
        if (id < tableFirst || id - tableFirst >= table.size()) {
            uint32_t last = id;
            for (std::size_t j = i + 1; j < aIDs.size() && aIDs[j] > last && aIDs[j] - id < Stretch;
                 ++j) {
                last = aIDs[j];
            }
            table.clear();
            if (last > id && last < SequenceCount) {
                table.resize(last - id + 1);
                const std::size_t got = IndexFileStream->ReadAt(
                    OffsetPart2 + 8 * int64_t{id}, table.data(), table.size() * sizeof(int64_t));
                table.resize(got / sizeof(int64_t));
                tableFirst = id;
            }
        }
        if (id >= tableFirst && id - tableFirst < table.size() && table[id - tableFirst] >= 0) {
            aPositions[i] = table[id - tableFirst];
            CheckRecordStart(id, aPositions[i]);
        } else {
            aPositions[i] = GetFilePosition(id); // one read, and the error it may raise
        }
    }
}

void TDBIndexReader::GetKmers(uint16_t akmerVal, uint32_t& aKmerCount, TIndexColArray& aEntry)
{
    aKmerCount = 0;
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
    if (aEntry.size() < count) {
        aEntry.resize(count);
    }
    const std::size_t bytes = std::size_t{count} * sizeof(TIndexCol);
    if (IndexFileStream->ReadAt(entry.FilePosition + 4, aEntry.data(), bytes) != bytes) {
        Damaged("the block of k-mer value " + GroupedNumber(akmerVal) + " ends early");
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (aEntry[i].ID >= SequenceCount || aEntry[i].Offset == 0) {
            Damaged("the block of k-mer value " + GroupedNumber(akmerVal) + " holds sequence ID " +
                    GroupedNumber(aEntry[i].ID) + " at offset " + GroupedNumber(aEntry[i].Offset) +
                    ", but the index holds " + GroupedNumber(SequenceCount) + " sequences");
        }
    }
    aKmerCount = count;
}
