#pragma once

#include "platform/KV_Platform.h"
#include "sequence/KV_SampleType.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The k-mer index of a sequence database and its builder.
//
// Every database D/B.ext gets one index file D/B.kvidx beside it. All numbers are little-endian,
// all text UTF-16LE without terminator or byte-order mark. SLen is the length of the stored
// database name in UTF-16 code units.
//
//   offset          size        field
//   0               20          magic "kvidx__1.0" (MagicString)
//   20              2           kmerSize, uint16, 8
//   22              4           SequenceCount, uint32: number of sequence IDs
//   26              4           SLen, uint32
//   30              2*SLen      the database file name as the builder was given it
//   30 + 2*SLen     4           FLen, uint32, 5
//   34 + 2*SLen     10          format word "FASTA" (FormatIndicator), for every database
//   44 + 2*SLen     8           SeqIdxFileSize, int64: 8 * SequenceCount
//   52 + 2*SLen     8           KmersFileSize, int64: always -1
//   OffsetPart2 = 60 + 2*SLen   SequenceCount int64 record positions, ID order (ID 0 at 0)
//   OffsetPart3 = OffsetPart2 + 8*SequenceCount
//                               65,536 directory entries of 16 bytes, by k-mer value:
//                               count uint32, 4 zero bytes, FilePosition int64 (-1 when count 0)
//   OffsetPart4 = OffsetPart3 + 1,048,576
//                               one block per occurring k-mer value, ascending value, no gaps:
//                               count uint32, then count TIndexCol (ID uint32, Offset uint32)
//                               in the order met (ascending ID, then ascending Offset)
//
// The file ends with the last block.

inline constexpr std::u16string_view MagicString = u"kvidx__1.0";
inline constexpr std::u16string_view FormatIndicator = u"FASTA";
// Number of k-mer values and so of directory entries.
inline constexpr uint32_t IndexDirectoryLength = 65536;
inline constexpr int64_t IndexDirectoryBytes = int64_t{IndexDirectoryLength} * 16;
// Longest stored database name the reader accepts, in UTF-16 code units.
inline constexpr uint32_t MaxStoredNameLength = 1 << 16;
// Longest format word the reader accepts, in UTF-16 code units.
inline constexpr uint32_t MaxFormatWordLength = 64;

// The index file of aDBFileName: its last extension replaced by ".kvidx".
std::string IndexFileNameOf(const std::string& aDBFileName);

// True when the index file of aDBFileName exists and is not older than the database (modification
// times). False when either file is missing.
bool IndexIsCurrent(const std::string& aDBFileName);

// Stored names are UTF-8 here and UTF-16LE on disk. Bytes that are not valid UTF-8 (file names
// may hold any bytes) travel as the lone surrogates U+DC80..U+DCFF, so that every name survives
// the round trip unchanged.
std::u16string Utf8ToUtf16(std::string_view aText);
std::string Utf16ToUtf8(std::u16string_view aText);

// Progress callback: the sender (the builder or the index reader) and one line of text.
using TIndexProgressEventType = std::function<void(const void* aSender, const std::string& aText)>;

// Turns sequence databases into their index files.
//
// One pass over each database with the sequential reader numbers the records from 0, keeps their
// positions in D/idx/B.samples.idx and files the k-mers that start at 1, 9, 17, ... of every
// sequence under their values. The occurrences are held compactly in memory (two bytes each plus
// four per record) within a fixed budget; when the budget is reached they are sorted by k-mer
// value and written to a run file D/idx/B.runN.idx.txt. At the end the runs and the rest in memory
// are merged, k-mer value by k-mer value, into the index file, which is written under a temporary
// name in D/idx, synced, and renamed into place: an index file is always complete. Every
// temporary file, and the folder D/idx when it is then empty, is removed at the end, also when the
// build fails.
//
// Builds are serialised per database folder across threads and processes (they share D/idx): a
// second build waits for the first. A build started on a thread that is already building in that
// folder (a search started while the first one lets the user interface process its events) is
// refused with a TIndexError instead of deadlocking.
//
// Progress texts, each behind the time stamp "[00h:00m:00s:000ms] ": "Start indexing ...",
// "Reading sequences ...", "Processing: " + name, "Deleting existing index and files ...",
// "Indexing  12.3%" after every 10,000 records, "Building index ...", "Finished!"; and when it
// applies "No FASTA or FASTQ records in " + name + ": the index holds no k-mers",
// "Waiting for another index build in " + folder + " to finish ...", "Index is up to date: " +
// index name.
class TKVIndex
{
public:
    // Default for SetMemoryBudget: keeps the builder's peak memory well under 1 GB.
    static constexpr std::size_t DefaultMemoryBudget = std::size_t{768} << 20;
    // Records after which the positions are written and progress is reported.
    static constexpr uint32_t BreakCounter = 10000;

    TKVIndex();
    ~TKVIndex();
    TKVIndex(const TKVIndex&) = delete;
    TKVIndex& operator=(const TKVIndex&) = delete;

    void AddDatabase(const std::string& aDBFileName);
    void OnProgress(TIndexProgressEventType aEvent) { fProgressEvent = std::move(aEvent); }

    // When set, Start leaves a database alone whose index is current (IndexIsCurrent) once it
    // holds the folder's build lock, so that a build that waited for another one of the same
    // database uses its result. Default: every database is indexed anew.
    void SkipCurrentIndexes(bool aSkip) { fSkipCurrent = aSkip; }

    // Bytes for the occurrences in memory: up to two thirds hold them as read (2 bytes each, 4
    // per record; about 2.2 GB of 150-base reads); what that leaves sorts them for a run file or
    // the index, in two buffers of which one is written while the other is filled. Larger
    // budgets mean fewer run files and fewer passes over the occurrences. Minimum 64 KiB.
    void SetMemoryBudget(std::size_t aBytes);

    // Indexes every database added, in order, and returns when every index file is complete.
    // Throws TFileError for a database that is missing or unreadable ("Could not read or find
    // file: " + name) and for input/output errors, TIndexError when a limit of the format is
    // exceeded or a build in the same folder runs on this thread. Nothing is left behind then.
    void Start();

    // Run files written by the last database's build (0 when it fitted in memory).
    uint32_t RunFileCount() const { return fRunCount; }

private:
    struct TChunk;
    struct TRun;
    struct TBuffers;

    std::size_t ChunkBudget() const { return fMemoryBudget / 3 * 2; }
    // The size of each of the two buffers in which images are put together.
    std::size_t BufferCapacity() const;
    void Report(const std::string& aString);
    void IndexDatabase(const std::string& aDBFileName);
    void SetFilePaths(const std::string& aSequenceFileName);
    void InitializeDirectories();
    void Add_Sequence_kmers_to_Index(const std::string& aSequence, uint32_t asID);
    // Sorts the occurrences in memory into the next run file and empties the memory.
    void Flush();
    void UniteIndexFilesIntoOne(const std::string& aSequenceFileName, uint32_t aSequenceCount);
    void RemoveTemporaryFiles();
    static void
    ScatterInParallel(const TChunk& aChunk, uint32_t aFirst, std::vector<char*>& aCursors);

    std::vector<std::string> DatabaseFile;
    TIndexProgressEventType fProgressEvent;
    TStopwatch StopWatch;
    uint16_t kmerSize = 8;
    int64_t IndexLength = 0;
    uint32_t SequenceIndex = 0;
    std::string IndexBasePath;
    std::string IndexBaseName;
    std::string SEQUENCEIndexFileName;
    std::string Kmer_Database_FileName;
    std::string DiagonalsFileName;
    std::string IndexTempFileName;

    bool fSkipCurrent = false;
    std::size_t fMemoryBudget = DefaultMemoryBudget;
    std::unique_ptr<TChunk> fChunk; // the occurrences not yet in a run file
    std::unique_ptr<TBuffers> fBuffers;
    // The 2-bit codes of two letters at once (first letter in the high byte): a k-mer value
    // from four look-ups.
    std::vector<uint8_t> fPairCodes;
    std::vector<TRun> fRuns;
    uint32_t fRunCount = 0;
};
