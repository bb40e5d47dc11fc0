#pragma once

#include "index/KV_BuildFolder.h"
#include "index/KV_Fingerprint.h"
#include "index/KV_IndexFormat.h"
#include "index/KV_IndexLocation.h"
#include "platform/KV_Platform.h"
#include "platform/KV_Progress.h"
#include "sequence/KV_SampleType.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The k-mer index of a sequence database and its builder. The file format is in
// KV_IndexFormat.h, where an index goes in KV_IndexLocation.h, how it is tied to its database in
// KV_Fingerprint.h, and the folder that builds share in KV_BuildFolder.h.

struct TKmerChunk;

// Progress callback: the sender (the builder, the index reader or the search) and the report; a
// callback that takes the text alone (const std::string&) receives the report's text.
using TIndexProgressEventType =
    std::function<void(const void* aSender, const TProgress& aProgress)>;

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
// The database's fingerprint is taken before it is read and again when the index is complete;
// when they differ (the file grew or changed during the build) the build starts over, and after
// three attempts it fails with a TIndexError. The fingerprint goes to the fingerprint file,
// renamed into place right after the index.
//
// Only the build's own files are written or deleted: a marker D/idx/B.kvbuild (first line
// "varnelle-index-build") is created before any temporary file and removed after the last one;
// the temporary files have exact names (B.samples.idx, B.runN.idx.txt, B.kvidx.tmp,
// B.fingerprint.tmp). Files of those names without a marker are never touched: the build is
// refused instead. An existing index or fingerprint file is replaced only when it is one (it
// starts with its magic) or empty. Files of killed builds are found by their markers and removed
// (RemoveFilesOfKilledBuilds) before a build starts.
//
// Builds are serialised per database folder across threads and processes (they share D/idx): a
// second build waits for the first, looking every 50 ms whether the host wants to stop
// (ProcessMessages, which may throw). A build started on a thread that is already building in
// that folder (a search started while the first one lets the user interface process its events)
// is refused with a TIndexError instead of deadlocking.
//
// Progress texts, each behind the time stamp "[00h:00m:00s:000ms] ": "Start indexing ...",
// "Reading sequences ...", "Processing: " + name, "Deleting existing index and files ...",
// "Indexing  12.3%" after every 10,000 records (stage IndexReading, with the fraction read),
// "Building index ...", "Finished!"; and when it applies "No FASTA or FASTQ records in " + name +
// ": the index holds no k-mers", "Waiting for another index build in " + folder + " to finish ...",
// "Index is up to date: " + index name, name + " changed while it was being indexed: indexing it
// again ...", and for an index that is not beside its database "Index of " + name + ": " + index
// file name.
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

    // Asks Start to stop: the build in progress ends within a fraction of a second, leaving no
    // index file and no temporary files behind (an index that was complete before stays).
    void SetStopToken(TStopToken aToken) { fStop = std::move(aToken); }

    // Indexes every database added, in order, and returns true when every index file is
    // complete, false when the stop token ended the build first. Throws TFileError for a database
    // that is missing or unreadable ("Could not read or find file: " + name) and for input/output
    // errors, TIndexError when a limit of the format is exceeded or a build in the same folder runs
    // on this thread. Nothing is left behind then.
    bool Start();

    // Run files written by the last database's build (0 when it fitted in memory).
    uint32_t RunFileCount() const { return fRunCount; }

private:
    struct TRun;
    struct TBuffers;

    std::size_t ChunkBudget() const { return fMemoryBudget / 3 * 2; }
    // The size of each of the two buffers in which images are put together.
    std::size_t BufferCapacity() const;
    void Report(const std::string& aString,
                TProgressStage aStage = TProgressStage::Note,
                double aFraction = -1);
    void IndexDatabase(const std::string& aDBFileName);
    // One attempt at the index of aDBFileName; throws TDatabaseChanged when the database's
    // fingerprint at the end is not aBefore.
    void BuildOnce(const std::string& aDBFileName, const TDatabaseFingerprint& aBefore);
    void SetFilePaths(const std::string& aSequenceFileName);
    void InitializeDirectories();
    void Add_Sequence_kmers_to_Index(const std::string& aSequence, uint32_t asID);
    // Sorts the occurrences in memory into the next run file and empties the memory.
    void Flush();
    void UniteIndexFilesIntoOne(const std::string& aSequenceFileName,
                                uint32_t aSequenceCount,
                                const TDatabaseFingerprint& aBefore);
    void RemoveTemporaryFiles();

    std::vector<std::string> DatabaseFile;
    TIndexProgressEventType fProgressEvent;
    TStopToken fStop;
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
    std::string FingerprintTempFileName;
    std::string BuildMarkerFileName; // empty until this build has created it

    bool fSkipCurrent = false;
    std::size_t fMemoryBudget = DefaultMemoryBudget;
    std::unique_ptr<TKmerChunk> fChunk; // the occurrences not yet in a run file
    std::unique_ptr<TBuffers> fBuffers;
    // The 2-bit codes of two letters at once (first letter in the high byte): a k-mer value
    // from four look-ups.
    std::vector<uint8_t> fPairCodes;
    std::vector<TRun> fRuns;
    uint32_t fRunCount = 0;
};
