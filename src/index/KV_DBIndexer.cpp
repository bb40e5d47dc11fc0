/*
 * Builds the k-mer index of each database given to a TKVIndex. IndexDatabase takes the folder
 * build lock, then repeats BuildOnce, up to three times, whenever the database's fingerprint
 * changes during a build. BuildOnce reads records in order, turns each into 16-bit k-mer values in
 * the in-memory chunk, and writes record start positions to a samples file. Whenever the chunk
 * reaches its byte limit, Flush writes the chunk out as a run file sorted by k-mer value.
 * UniteIndexFilesIntoOne writes the header, the positions and a directory, then every value's
 * occurrences from the runs and last from the chunk, writes the fingerprint, and renames both
 * files into place. RemoveTemporaryFiles runs after every attempt, whether it succeeded or failed.
 */
#include "index/KV_DBIndexer.h"

#include "index/KV_BuildFolder.h"
#include "index/KV_IndexFileIO.h"
#include "index/KV_KmerChunk.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SequenceHandler.h"
#include "sequence/KV_SequenceSource.h"
#include "sequence/KV_SequentialFileReader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The database changed between the fingerprints taken before and after a build.
struct TDatabaseChanged
{
};

// Throws unless aFileName is missing, empty or starts with aMagic: only then may a build put its
// own file in its place.
void CheckReplaceable(const std::string& aFileName, const std::string& aMagic, const char* aWhat)
{
    // lstat does not follow a symbolic link. A missing name or an empty regular file may be
    // replaced.
    struct stat info;
    if (::lstat(aFileName.c_str(), &info) != 0 || (S_ISREG(info.st_mode) && info.st_size == 0)) {
        return;
    }
    // A link, folder or device fails S_ISREG and is refused whatever it points to.
    if (!S_ISREG(info.st_mode) || FileStart(aFileName, aMagic.size()) != aMagic) {
        throw TIndexError(aFileName + ": exists and is not " + aWhat +
                          "; it is left alone and no index is written: move it away or rename "
                          "the database");
    }
}

} // namespace

// A run file: the occurrences of one chunk, sorted by k-mer value, in the order met per value.
struct TKVIndex::TRun
{
    std::string FileName;
    // Occurrences per k-mer value in this run, copied from the chunk when it is flushed; the merge
    // reads exactly this many entries of each value from the run.
    std::vector<uint32_t> Counts;
};

// The two buffers in which run files and the index file are put together; kept for the whole
// build so that their pages are taken once.
struct TKVIndex::TBuffers
{
    // Both Flush and UniteIndexFilesIntoOne hand this pair to their TBlockWriter, one writer at a
    // time.
    TRawBuffer Memory[2];
};

TKVIndex::TKVIndex()
    : IndexLength(1)
    , fChunk(std::make_unique<TKmerChunk>())
    , fBuffers(std::make_unique<TBuffers>())
    , fPairCodes(65536)
{
    // IndexLength ends as 4 to the power kmerSize, one slot per k-mer value.
    for (uint16_t i = 0; i < kmerSize; ++i) {
        IndexLength *= 4;
    }
    // Precomputes a 4-bit code for every pair of bytes, the first letter's 2-bit code times four
    // plus the second's. For letters coded 1 and 3, the entry is 7.
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            fPairCodes[first << 8 | second] =
                static_cast<uint8_t>(Bit8CharToBit2ByteIndexed(static_cast<char>(first)) * 4 +
                                     Bit8CharToBit2ByteIndexed(static_cast<char>(second)));
        }
    }
}

TKVIndex::~TKVIndex() = default;

void TKVIndex::AddDatabase(const std::string& aDBFileName)
{
    DatabaseFile.push_back(aDBFileName);
}

void TKVIndex::SetMemoryBudget(std::size_t aBytes)
{
    // Budgets below 64 KiB are raised to 64 KiB.
    fMemoryBudget = std::max<std::size_t>(aBytes, std::size_t{64} << 10);
}

void TKVIndex::Report(const std::string& aString, TProgressStage aStage, double aFraction)
{
    // Without a progress event nothing is formatted.
    if (fProgressEvent) {
        fProgressEvent(
            this, TProgress{aStage, aFraction, FormatTimeStamp(StopWatch.Elapsed()) + aString});
    }
}

bool TKVIndex::Start()
{
    StopWatch.Reset();
    StopWatch.Start();
    Report("Start indexing ...");
    // No databases counts as success.
    if (DatabaseFile.empty()) {
        return true;
    }
    Report("Reading sequences ...");
    try {
        for (const std::string& fileName : DatabaseFile) {
            ThrowIfStopRequested(fStop);
            IndexDatabase(fileName);
        }
    } catch (const TStopRequested&) {
        // IndexDatabase has removed what it wrote on the way out.
        StopWatch.Stop();
        // Only a stop request gives false; every other error escapes to the caller.
        return false;
    }
    Report("Finished!");
    StopWatch.Stop();
    return true;
}

void TKVIndex::IndexDatabase(const std::string& aDBFileName)
{
    // Clears runs left from the previous database before anything can throw.
    fRuns.clear();
    fRunCount = 0;
    Report("Processing: " + ExtractFileName(aDBFileName));

    // Look before touching any folder: a missing database must leave nothing behind. A pipe
    // would block here and could not be read a second time by a search.
    if (IsStreamFile(aDBFileName)) {
        throw TFileError(aDBFileName + ": is a pipe or device, not a file; a database must be a "
                                       "regular file because it gets an index");
    }
    // The result is discarded here; each build attempt below takes its own fingerprint to compare
    // with the one taken after it.
    TakeFingerprint(aDBFileName);
    CheckIndexNameIsFree(aDBFileName);

    const std::string indexFileName = IndexFileNameOf(aDBFileName);
    const std::string folder = ExtractFilePath(indexFileName);
    // Folders are created and the location reported only when the index does not lie beside the
    // database as a .kvidx.
    if (indexFileName != ChangeFileExt(aDBFileName, ".kvidx")) {
        MakeFolders(folder.substr(0, folder.size() - 1));
        Report("Index of " + ExtractFileName(aDBFileName) + ": " + indexFileName);
    }
    // Held until IndexDatabase returns or throws, which covers every attempt and the removal of
    // their temporary files.
    TFolderBuildLock lock(
        folder,
        [&] {
            Report("Waiting for another index build in " +
                   (folder.empty() ? std::string(".") : folder) + " to finish ...");
        },
        fStop);
    // Checked after the lock is taken, so an index that a build finished while this one waited
    // counts as current.
    if (fSkipCurrent && IndexIsCurrent(aDBFileName)) {
        Report("Index is up to date: " + ExtractFileName(IndexFileNameOf(aDBFileName)));
        return;
    }
    constexpr int Attempts = 3;
    // Each attempt fingerprints the database just before reading it. UniteIndexFilesIntoOne throws
    // TDatabaseChanged when the fingerprint after the build differs, and the guard in BuildOnce
    // has already removed the attempt's files. Errors of any other kind end the loop at once.
    for (int attempt = 1;; ++attempt) {
        try {
            BuildOnce(aDBFileName, TakeFingerprint(aDBFileName));
            return;
        } catch (const TDatabaseChanged&) {
            if (attempt == Attempts) {
                throw TIndexError(aDBFileName + ": the file changed during each of " +
                                  std::to_string(Attempts) +
                                  " index builds; index it when it is no longer being written");
            }
            Report(ExtractFileName(aDBFileName) +
                   " changed while it was being indexed: indexing it again ...");
        }
    }
}

void TKVIndex::BuildOnce(const std::string& aDBFileName, const TDatabaseFingerprint& aBefore)
{
    SequenceIndex = 0;
    fRuns.clear();
    fRunCount = 0;
    SetFilePaths(aDBFileName);
    // Its destructor runs on every exit, including success, when the index and fingerprint have
    // already been renamed away from their temporary names.
    struct TCleanUp
    {
        TKVIndex& Owner;
        ~TCleanUp() { Owner.RemoveTemporaryFiles(); }
    } cleanUp{*this};
    // Comes after the guard, so a throw here still lets RemoveTemporaryFiles remove the marker
    // once it exists.
    InitializeDirectories();

    fChunk->ByteLimit = ChunkBudget();
    // Some sixteen stretches per full chunk to share out among the tasks.
    fChunk->SnapshotStep = std::max<std::size_t>(fChunk->ByteLimit / 2 / 16, 4096);
    fChunk->Clear(0);
    // Address space only: the pages are taken as the values arrive.
    fChunk->Kmers.reserve(fChunk->ByteLimit / 2 + 1);
    fChunk->RecordEnd.reserve(fChunk->ByteLimit / 4 + 1);

    TOutputFile positionFile(SEQUENCEIndexFileName);
    std::vector<int64_t> positions;
    positions.reserve(BreakCounter);
    // Start of the record about to be read; ReadSample returns the start of the next one, negative
    // at the end. Each pass files one record and one position, so the samples file ends with one
    // position per record ID, which UniteIndexFilesIntoOne checks.
    int64_t SequenceFileReaderPosition = 0;
    {
        TSequentialSequenceFileReader reader(aDBFileName);
        // An empty type or "n.n." means the reader could not open the file; its own message is
        // used when it gave one.
        if (reader.mySequenceType.empty() || reader.mySequenceType == "n.n.") {
            throw TFileError(reader.OpenError.empty()
                                 ? "Could not read or find file: " + aDBFileName
                                 : reader.OpenError);
        }
        if (reader.Encoding == TTextEncoding::UTF16BE ||
            reader.Encoding == TTextEncoding::UTF16LE) {
            throw TFormatError(aDBFileName + ": UTF-16 text cannot be indexed; save it as UTF-8");
        }
        // A search restarts decompression of a gzip database at these points.
        reader.KeepAccessPoints(AccessPointFileNameOf(IndexFileNameOf(aDBFileName)));
        if (reader.mySequenceType == "Unknown") {
            Report("No FASTA or FASTQ records in " + ExtractFileName(aDBFileName) +
                   ": the index holds no k-mers");
        }
        TSimpleSequenceSample sample;
        do {
            // A call that reads nothing must not file the previous record's k-mers again.
            sample.Name.clear();
            sample.SSSeq.clear();
            const int64_t SequenceFileReaderPositionNew = reader.ReadSample(sample);
            // Checked before the ID is used: the count of records must still fit in 32 bits after
            // this one.
            if (SequenceIndex == std::numeric_limits<uint32_t>::max()) {
                throw TIndexError(aDBFileName + ": more than 4,294,967,295 records; the index "
                                                "cannot number them");
            }
            ThrowIfStopRequested(fStop);
            Add_Sequence_kmers_to_Index(sample.SSSeq, SequenceIndex);
            positions.push_back(SequenceFileReaderPosition);
            // Every BreakCounter records, the positions gathered so far are written out and
            // progress is reported, so the positions vector never grows beyond BreakCounter.
            if (positions.size() == BreakCounter) {
                // A gzip file tells its text size only at the end: its share of compressed
                // bytes read stands in.
                const double percent =
                    reader.Compression == TCompression::Gzip ? reader.Progress() * 100
                    : reader.myFileSize > 0
                        ? static_cast<double>(SequenceFileReaderPosition) / reader.myFileSize * 100
                        : 0.0;
                // With a point whatever the C locale says (the desktop app sets the user's).
                char text[32];
                // Fixed notation with one decimal, so 25.0 becomes "25.0".
                const auto end =
                    std::to_chars(text, text + sizeof text, percent, std::chars_format::fixed, 1)
                        .ptr;
                Report("Indexing  " + std::string(text, end) + "%", TProgressStage::IndexReading,
                       percent / 100);
                positionFile.Write(positions.data(), positions.size() * sizeof(int64_t));
                ProcessMessages();
                positions.clear();
            }
            SequenceFileReaderPosition = SequenceFileReaderPositionNew;
            ++SequenceIndex;
        } while (SequenceFileReaderPosition >= 0);
    }
    // The positions after the last full group of BreakCounter.
    positionFile.Write(positions.data(), positions.size() * sizeof(int64_t));
    positionFile.Close();

    UniteIndexFilesIntoOne(aDBFileName, SequenceIndex, aBefore);
}

void TKVIndex::SetFilePaths(const std::string& aSequenceFileName)
{
    const std::string indexFileName = IndexFileNameOf(aSequenceFileName);
    // The index file name without its extension and folder becomes the base of every temporary
    // name in the idx subfolder. For an index a/db.kvidx these are a/idx/db.samples.idx and the
    // like.
    IndexBaseName = ExtractFileName(ChangeFileExt(indexFileName, ""));
    IndexBasePath = ExtractFilePath(indexFileName) + "idx/";
    SEQUENCEIndexFileName = IndexBasePath + IndexBaseName + ".samples.idx";
    Kmer_Database_FileName = IndexBasePath + IndexBaseName + ".kmeres.db";
    IndexTempFileName = IndexBasePath + IndexBaseName + ".kvidx.tmp";
    FingerprintTempFileName = IndexBasePath + IndexBaseName + ".fingerprint.tmp";
    // Named for completeness, never written and never deleted: it may be the user's.
    DiagonalsFileName = ChangeFileExt(aSequenceFileName, ".diagonals");
}

void TKVIndex::InitializeDirectories()
{
    // IndexBasePath ends in a delimiter, which mkdir and stat do not want.
    const std::string folder = IndexBasePath.substr(0, IndexBasePath.size() - 1);
    // An existing name is accepted here and then must prove to be a folder.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw TFileError(folder + ": cannot create the index folder: " + ErrorText(errno));
    }
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw TFileError(folder + ": cannot create the index folder: a file of that name exists");
    }
    Report("Deleting existing index and files ...");
    // The folder lock is held, so every marked build file in here is left over from a killed
    // build.
    RemoveMarkedFiles(IndexBasePath);
    const std::string marker = IndexBasePath + IndexBaseName + ".kvbuild";
    // Marked leftovers have just been removed, so any file still bearing one of these names
    // belongs to no build and the build refuses to run.
    for (const std::string& own :
         {SEQUENCEIndexFileName, IndexTempFileName, FingerprintTempFileName, marker}) {
        struct stat existing;
        if (::lstat(own.c_str(), &existing) == 0) {
            throw TIndexError(own +
                              ": a file of this name exists that no index build made; it "
                              "is left alone: move it away to index " +
                              ExtractFileName(IndexBaseName));
        }
    }
    WriteBuildMarker(marker);
    // Set only once the marker exists; RemoveTemporaryFiles deletes the fixed temporary names only
    // when it is set.
    BuildMarkerFileName = marker;
}

void TKVIndex::Add_Sequence_kmers_to_Index(const std::string& aSequence, uint32_t asID)
{
    TKmerChunk& chunk = *fChunk;
    // IDs must follow on from the chunk's first ID without gaps; Flush keeps this by starting the
    // next chunk at the next ID.
    if (asID != chunk.FirstID + chunk.RecordEnd.size()) {
        throw std::logic_error("k-mers must be added record by record, in ID order");
    }
    if (aSequence.size() > std::numeric_limits<uint32_t>::max()) {
        throw TIndexError("record " + std::to_string(asID) +
                          " is longer than 4,294,967,295 letters; the index cannot hold its "
                          "offsets");
    }
    // Letters after the last whole k-mer are not indexed.
    const std::size_t count = aSequence.size() / kmerSize;
    const std::size_t first = chunk.Kmers.size();
    // Offsets in RecordEnd are 32-bit. Flush empties the chunk and starts it at this ID, so the
    // retry begins at offset 0. The size check above keeps count within 32 bits, so the retry does
    // not recurse again.
    if (first + count > std::numeric_limits<uint32_t>::max()) {
        Flush();
        Add_Sequence_kmers_to_Index(aSequence, asID);
        return;
    }
    chunk.Kmers.resize(first + count);
    uint16_t* out = chunk.Kmers.data() + first;
    uint32_t* counts = chunk.Counts.data();
    const auto* letters = reinterpret_cast<const unsigned char*>(aSequence.data());
    const uint8_t* pair = fPairCodes.data();
    for (std::size_t j = 0; j < count; ++j, letters += 8) {
        // Four pair codes of 4 bits each, the first pair in the top bits; pair codes 7, 0, 0 and 1
        // give 0x7001.
        const uint16_t kmerVal = static_cast<uint16_t>(
            (pair[letters[0] << 8 | letters[1]] << 12) | (pair[letters[2] << 8 | letters[3]] << 8) |
            (pair[letters[4] << 8 | letters[5]] << 4) | pair[letters[6] << 8 | letters[7]]);
        out[j] = kmerVal;
        // Counts per value tell Flush and the merge how much room each value takes.
        ++counts[kmerVal];
    }
    // The record's end offset in Kmers; the next record starts there.
    chunk.RecordEnd.push_back(static_cast<uint32_t>(chunk.Kmers.size()));
    chunk.TakeSnapshotWhenDue();
    // Flushes after the record that reached the limit, so records are never split between chunks.
    if (chunk.Bytes() >= chunk.ByteLimit) {
        Flush();
    }
}

void TKVIndex::Flush()
{
    TKmerChunk& chunk = *fChunk;
    const uint32_t nextID = chunk.FirstID + static_cast<uint32_t>(chunk.RecordEnd.size());
    // A chunk with records but no k-mers writes no run; the IDs just move on.
    if (chunk.Kmers.empty()) {
        chunk.Clear(nextID);
        return;
    }
    TRun run;
    run.FileName =
        IndexBasePath + IndexBaseName + ".run" + std::to_string(fRuns.size() + 1) + ".idx.txt";
    // Copied before Clear resets the chunk's counts.
    run.Counts = chunk.Counts;
    // Created before it is listed for deletion: a file of that name that is not ours stays.
    TBlockWriter file(run.FileName, fBuffers->Memory, BufferCapacity());
    fRuns.push_back(run);
    fRunCount = static_cast<uint32_t>(fRuns.size());

    const auto ranges =
        PlanRanges(file.Capacity(), [&](uint32_t k) { return uint64_t{chunk.Counts[k]} * 8; });
    std::vector<char*> cursors;
    std::vector<TIndexCol> staging;
    for (const TRange& range : ranges) {
        ThrowIfStopRequested(fStop);
        // A streamed range goes through the small staging vector via Stream instead of taking room
        // in the writer's buffer.
        if (range.Streamed) {
            staging.resize(StagingEntries);
            chunk.Stream(static_cast<uint16_t>(range.First), staging,
                         [&](const TIndexCol* aEntries, std::size_t aCount) {
                             file.Write(aEntries, aCount * sizeof(TIndexCol));
                         });
            continue;
        }
        const std::size_t bytes = static_cast<std::size_t>(range.Bytes);
        char* next = file.Prepare(bytes);
        cursors.resize(range.Last - range.First);
        // Lays out each value's occurrences back to back in ascending value order;
        // ScatterInParallel then fills every value's slot from its cursor.
        for (uint32_t k = range.First; k < range.Last; ++k) {
            cursors[k - range.First] = next;
            next += std::size_t{chunk.Counts[k]} * sizeof(TIndexCol);
        }
        ScatterInParallel(chunk, range.First, cursors, fStop);
        ThrowIfStopRequested(fStop);
        // Committed only after the stop check, so a build asked to stop commits no partly filled
        // range.
        file.Commit(bytes);
        ProcessMessages();
    }
    file.Finish(false);
    chunk.Clear(nextID);
}

std::size_t TKVIndex::BufferCapacity() const
{
    // What the chunk leaves of the budget, in two buffers: the fewer and larger the images, the
    // fewer passes over the chunk. Capped, since fresh pages cost time too, and the scatter
    // into a smaller image stays closer to the caches.
    const std::size_t chunk = std::min(fChunk->PeakBytes(), fMemoryBudget / 2);
    // The chunk's share is its peak size, at most half the budget; the two buffers share the rest,
    // each capped at a sixth. A 96 MiB budget with a 20 MiB peak gives min(38, 16), which is 16
    // MiB.
    return std::min((fMemoryBudget - chunk) / 2, fMemoryBudget / 6);
}

void TKVIndex::UniteIndexFilesIntoOne(const std::string& aSequenceFileName,
                                      uint32_t aSequenceCount,
                                      const TDatabaseFingerprint& aBefore)
{
    Report("Building index ...");
    const std::string indexFileName = IndexFileNameOf(aSequenceFileName);
    TKmerChunk& chunk = *fChunk;

    // Totals per k-mer value and the directory.
    std::vector<uint64_t> totals(IndexDirectoryLength, 0);
    // A value's total is its count in the chunk still in memory plus its count in every run.
    for (uint32_t k = 0; k < IndexDirectoryLength; ++k) {
        uint64_t total = chunk.Counts[k];
        for (const TRun& run : fRuns) {
            total += run.Counts[k];
        }
        // Index counts are 32-bit.
        if (total > std::numeric_limits<uint32_t>::max()) {
            throw TIndexError(aSequenceFileName + ": k-mer value " + std::to_string(k) +
                              " occurs more than 4,294,967,295 times; the index cannot count it");
        }
        totals[k] = total;
    }
    const TIndexHeader header = MakeIndexHeader(aSequenceCount, aSequenceFileName);
    const int64_t positionBytes = int64_t{aSequenceCount} * 8;
    // The samples file must hold one 8-byte position per record.
    if (GetFileSize(SEQUENCEIndexFileName) != positionBytes) {
        throw TFileError(SEQUENCEIndexFileName + ": holds " +
                         std::to_string(GetFileSize(SEQUENCEIndexFileName)) + " bytes instead of " +
                         std::to_string(positionBytes));
    }
    const std::string head = IndexHeaderBytes(header);
    // Starts where the header says part 4 begins; each value present adds its 4-byte count plus 8
    // bytes per occurrence, so a value met 3 times takes 28 bytes.
    int64_t OffsetPart4 = header.OffsetPart4();

    std::string directory;
    directory.reserve(static_cast<std::size_t>(IndexDirectoryBytes));
    for (uint32_t k = 0; k < IndexDirectoryLength; ++k) {
        AppendDirectoryEntry(directory, static_cast<uint32_t>(totals[k]),
                             totals[k] > 0 ? OffsetPart4 : -1);
        if (totals[k] > 0) {
            OffsetPart4 += 4 + 8 * static_cast<int64_t>(totals[k]);
        }
    }

    // Reuses the buffers that Flush wrote the run files with; that writer is gone by now.
    TBlockWriter index(IndexTempFileName, fBuffers->Memory, BufferCapacity());
    index.Write(head.data(), head.size());
    {
        TFileStream positions(SEQUENCEIndexFileName, TFileStream::TMode::Read);
        // The positions are copied into the index in 4 MiB pieces.
        std::vector<char> piece(std::size_t{4} << 20);
        for (;;) {
            const std::size_t got = positions.Read(piece.data(), piece.size());
            if (got == 0) {
                break;
            }
            index.Write(piece.data(), got);
            ThrowIfStopRequested(fStop);
        }
    }
    index.Write(directory.data(), directory.size());
    // Assigning an empty string gives the directory's memory back before part 4.
    directory = std::string();

    // Part 4: for every value its count, then its occurrences from each run in turn and last
    // those still in memory, which is exactly the order in which they were met.
    std::vector<std::unique_ptr<TRunReader>> runs;
    // Each reader gets a thirty-second of the budget shared among the runs, within 64 KiB and 4
    // MiB. A 1 GiB budget gives 4 MiB each for 8 runs and 128 KiB for 256.
    const std::size_t runBuffer =
        fRuns.empty()
            ? 0
            : std::clamp<std::size_t>(fMemoryBudget / 32 / fRuns.size(), 64 << 10, 4 << 20);
    for (const TRun& run : fRuns) {
        runs.push_back(std::make_unique<TRunReader>(run.FileName, runBuffer));
    }
    // Values are visited in ascending order and each run is sorted by value, so every reader is
    // read front to back exactly once.
    const auto ranges = PlanRanges(index.Capacity(), [&](uint32_t k) {
        return totals[k] > 0 ? 4 + 8 * totals[k] : uint64_t{0};
    });
    std::vector<char*> cursors;
    std::vector<TIndexCol> staging;
    for (const TRange& range : ranges) {
        ThrowIfStopRequested(fStop);
        if (range.Streamed) {
            const uint32_t k = range.First;
            const uint32_t count = static_cast<uint32_t>(totals[k]);
            index.Write(&count, sizeof count);
            staging.resize(StagingEntries);
            for (std::size_t r = 0; r < runs.size(); ++r) {
                // Copies this run's occurrences of the value through staging, in pieces no larger
                // than staging.
                for (uint64_t left = fRuns[r].Counts[k]; left > 0;) {
                    const std::size_t n =
                        static_cast<std::size_t>(std::min<uint64_t>(left, staging.size()));
                    runs[r]->Read(staging.data(), n * sizeof(TIndexCol));
                    index.Write(staging.data(), n * sizeof(TIndexCol));
                    left -= n;
                }
            }
            chunk.Stream(static_cast<uint16_t>(k), staging,
                         [&](const TIndexCol* aEntries, std::size_t aCount) {
                             index.Write(aEntries, aCount * sizeof(TIndexCol));
                         });
            continue;
        }
        const std::size_t bytes = static_cast<std::size_t>(range.Bytes);
        char* next = index.Prepare(bytes);
        cursors.resize(range.Last - range.First);
        for (uint32_t k = range.First; k < range.Last; ++k) {
            // Values met nowhere take no room; their cursor is null.
            if (totals[k] == 0) {
                cursors[k - range.First] = nullptr;
                continue;
            }
            const uint32_t count = static_cast<uint32_t>(totals[k]);
            std::memcpy(next, &count, sizeof count);
            next += sizeof count;
            for (std::size_t r = 0; r < runs.size(); ++r) {
                const std::size_t runBytes = std::size_t{fRuns[r].Counts[k]} * sizeof(TIndexCol);
                runs[r]->Read(next, runBytes);
                next += runBytes;
            }
            // The chunk's occurrences follow those of all runs, in the order met.
            cursors[k - range.First] = next;
            next += std::size_t{chunk.Counts[k]} * sizeof(TIndexCol);
        }
        ScatterInParallel(chunk, range.First, cursors, fStop);
        ThrowIfStopRequested(fStop);
        index.Commit(bytes);
        ProcessMessages();
    }
    // Each value took exactly the bytes the directory gave it, so the end must match the running
    // offset.
    if (index.Position() != OffsetPart4) {
        throw std::logic_error("index size differs from its directory");
    }
    // Closes the run readers before their files are deleted.
    runs.clear();
    // The sync of a large index can take a while: not for a build that was asked to stop.
    ThrowIfStopRequested(fStop);
    index.Finish(true);

    TFingerprintFile fingerprint;
    fingerprint.Database = TakeFingerprint(aSequenceFileName);
    // A different fingerprint means the database changed while it was read; the catch in
    // IndexDatabase starts another attempt.
    if (!(fingerprint.Database == aBefore)) {
        throw TDatabaseChanged();
    }
    struct stat indexInfo;
    if (::stat(IndexTempFileName.c_str(), &indexInfo) != 0) {
        throw TFileError(IndexTempFileName + ": cannot read: " + ErrorText(errno));
    }
    // Records the size and modification time of the finished index, which the fingerprint file
    // pairs with the database's.
    fingerprint.Index = {indexInfo.st_size, Nanoseconds(indexInfo.st_mtim)};
    {
        const std::string text = FingerprintText(fingerprint);
        TOutputFile file(FingerprintTempFileName);
        file.Write(text.data(), text.size());
        file.Close(true);
    }
    const std::string fingerprintFileName = FingerprintFileNameOf(aSequenceFileName);
    // Checked again just before the renames, since the build may have taken long.
    CheckIndexNameIsFree(aSequenceFileName);
    CheckReplaceable(indexFileName, IndexMagicBytes(), "an index file");
    CheckReplaceable(fingerprintFileName, std::string(FingerprintMagic), "a fingerprint file");
    // A build killed between the two renames leaves the new index with the old fingerprint file,
    // whose index lines then describe another index: it is ignored.
    if (::rename(IndexTempFileName.c_str(), indexFileName.c_str()) != 0) {
        throw TFileError(indexFileName +
                         ": cannot put the new index in place: " + ErrorText(errno));
    }
    if (::rename(FingerprintTempFileName.c_str(), fingerprintFileName.c_str()) != 0) {
        throw TFileError(fingerprintFileName + ": cannot put it in place: " + ErrorText(errno));
    }
    const std::string folder = ExtractFilePath(indexFileName);
    // Syncs the folder so the renames last; if the folder cannot be opened, that step is skipped
    // without an error.
    const int folderHandle =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderHandle >= 0) {
        ::fsync(folderHandle);
        ::close(folderHandle);
    }
}

void TKVIndex::RemoveTemporaryFiles()
{
    // Each run is listed only after its writer has created the file, so every listed name is this
    // build's.
    for (const TRun& run : fRuns) {
        ::unlink(run.FileName.c_str());
    }
    fRuns.clear();
    // Files of these names are this build's only when it made its marker.
    if (!BuildMarkerFileName.empty()) {
        ::unlink(SEQUENCEIndexFileName.c_str());
        ::unlink(IndexTempFileName.c_str());
        ::unlink(FingerprintTempFileName.c_str());
        // Last: without it the files above would no longer be recognisable as this build's.
        ::unlink(BuildMarkerFileName.c_str());
        BuildMarkerFileName.clear();
    }
    if (!IndexBasePath.empty()) {
        ::rmdir(IndexBasePath.substr(0, IndexBasePath.size() - 1).c_str()); // only when empty
    }
    // Give the memory back between databases.
    fChunk = std::make_unique<TKmerChunk>();
    // The next attempt or database starts with fresh, empty buffers.
    fBuffers = std::make_unique<TBuffers>();
}
