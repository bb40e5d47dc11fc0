// The search of the query engine: k-mer pass, candidate selection, parallel alignment, hit list.

#include "index/KV_DBIndexer.h"
#include "platform/KV_TaskPool.h"
#include "query/KV_DBQuery.h"
#include "query/KV_LocalAlign.h"
#include "sequence/KV_FileHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <sys/mman.h>
#include <thread>
#include <unordered_map>

using namespace std::chrono_literals;

namespace {

// A candidate as the k-mer pass selects it: its sequence ID and the direction to align.
struct TCandidateRef
{
    uint32_t ID = 0;
    bool RevComp = false;
};

// One candidate on its way to an alignment. Records are read by the task itself where the reader
// can do so from any thread; otherwise the calling thread reads them into the batch's samples.
struct TCandidate
{
    uint32_t ID = 0;
    bool RevComp = false;
    int64_t FilePosition = 0;
};

// Candidates go to the tasks in batches: one task per read would cost more in scheduling than
// many of the alignments it runs. A batch closes at this many candidates, or, when the calling
// thread reads the records, at this many bases.
constexpr std::size_t BatchCandidates = 256;
constexpr std::size_t BatchBases = 256 * 1024;
// The first candidates of a batch on which the pre-filter shows whether it pays.
constexpr uint32_t FilterTrial = 32;

// The k-mer evidence of every database sequence, indexed by sequence ID: the k-mer pass touches
// it for every occurrence, so it is kept small. An entry takes 8 bytes: offsets as window numbers
// ((Offset - 1) / 8 + 1, since the index stores the windows that start at 1, 9, 17, ...; 0 while
// there is none) and the counts in 16 bits. An entry whose values do not fit (a very long
// sequence, a count beyond 65,534, an offset that starts no window) moves for good to a side table
// of full TMatchEntry records, its array entry marked. Each part of the ID range has its own side
// table, so parts are updated on different threads at once. The array is zeroed memory fresh from
// the system, in large pages where the system gives them on request.
class TEvidence
{
public:
    using TSideTable = std::unordered_map<uint32_t, TMatchEntry>;

    explicit TEvidence(std::size_t aCount)
        : fEntries(static_cast<TCompact*>(
              std::calloc(std::max<std::size_t>(aCount, 1), sizeof(TCompact))))
    {
        if (fEntries == nullptr) {
            throw std::bad_alloc();
        }
        constexpr uintptr_t largePage = uintptr_t{2} << 20;
        const auto begin = reinterpret_cast<uintptr_t>(fEntries);
        const uintptr_t end = begin + aCount * sizeof(TCompact);
        const uintptr_t alignedBegin = (begin + largePage - 1) & ~(largePage - 1);
        if (end > alignedBegin + largePage) {
            ::madvise(reinterpret_cast<void*>(alignedBegin), end - alignedBegin, MADV_HUGEPAGE);
        }
    }
    ~TEvidence() { std::free(fEntries); }
    TEvidence(const TEvidence&) = delete;
    TEvidence& operator=(const TEvidence&) = delete;

    // Appends one occurrence; true when it is the first of its sequence. aSide is the side table
    // of the part that holds aID.
    template <bool RevComp> bool Add(uint32_t aID, uint32_t aOffset, TSideTable& aSide)
    {
        TCompact& entry = fEntries[aID];
        const bool first = (entry.ForwardLast | entry.RevCompLast) == 0;
        if (entry.ForwardLast != Spilled) {
            uint16_t& last = RevComp ? entry.RevCompLast : entry.ForwardLast;
            uint16_t& tandem = RevComp ? entry.RevCompTandemCount : entry.ForwardTandemCount;
            const uint32_t window = (aOffset - 1) % 8 == 0 ? (aOffset - 1) / 8 + 1 : Spilled;
            if (window < Spilled && (last == 0 || last == window || tandem < Spilled - 1)) {
                tandem += last != 0 && last != window ? 1 : 0;
                last = static_cast<uint16_t>(window);
                return first;
            }
            aSide[aID] = Get(aID, aSide);
            entry.ForwardLast = Spilled;
        }
        TMatchEntry& full = aSide[aID];
        uint32_t& last = RevComp ? full.RevCompLastOffset : full.ForwardLastOffset;
        uint32_t& tandem = RevComp ? full.RevCompTandemCount : full.ForwardTandemCount;
        tandem += last != 0 && last != aOffset ? 1 : 0;
        last = aOffset;
        return first;
    }

    // The tandem counts of one sequence.
    TMatchEntry Get(uint32_t aID, const TSideTable& aSide) const
    {
        const TCompact& entry = fEntries[aID];
        if (entry.ForwardLast == Spilled) {
            return aSide.at(aID);
        }
        return {Offset(entry.ForwardLast), Offset(entry.RevCompLast), entry.ForwardTandemCount,
                entry.RevCompTandemCount};
    }

private:
    struct TCompact
    {
        uint16_t ForwardLast;
        uint16_t RevCompLast;
        uint16_t ForwardTandemCount;
        uint16_t RevCompTandemCount;
    };
    static constexpr uint16_t Spilled = 0xFFFF;

    static uint32_t Offset(uint16_t aWindow) { return aWindow == 0 ? 0 : (aWindow - 1U) * 8 + 1; }

    TCompact* fEntries;
};

bool IsCandidate(const TMatchEntry& aEntry)
{
    return aEntry.ForwardTandemCount >= TKVQuery::fitkmerCount ||
           aEntry.RevCompTandemCount >= TKVQuery::fitkmerCount;
}

// The k-mer pass runs over chunks of the query's occurrence lists, read from the index in query
// order (every window forward, then reverse complement). Within a chunk the ID range is split
// into parts, one task each, and a part walks its IDs in tiles small enough that their evidence
// stays in a core's cache while every list of the chunk lands in it. An entry therefore sees its
// occurrences in exactly the order of a single walk over the lists, whatever the split: the
// evidence, and so the candidates, do not depend on the number of threads.
//
// The lists hold their occurrences in file order, so a part finds its stretch of a list by binary
// search and a tile by walking on; a list out of order (no builder writes one) is scanned whole by
// every part for the IDs it owns.
constexpr uint32_t TileSequences = 1 << 16;
// Occurrences of one chunk (8 bytes each); two chunks are held, one read while the other is used.
constexpr std::size_t ChunkOccurrences = std::size_t{1} << 20;

struct TOccurrenceChunk
{
    // The lists are read straight into Occurrences[0, Size), which is kept from chunk to chunk
    // and grows (without being zeroed) when a list does not fit.
    std::unique_ptr<TIndexCol[]> Occurrences;
    std::size_t Size = 0;
    std::size_t Capacity = 0;
    // List k of the chunk: Occurrences[Begin[k], Begin[k + 1]), its direction, its number among
    // all lists of the query.
    std::vector<std::size_t> Begin{0};
    std::vector<bool> RevComp;
    std::vector<uint32_t> ListNumber;
    bool Ordered = true;

    // Room for aCount more occurrences after Size.
    std::span<TIndexCol> Append(std::size_t aCount)
    {
        if (Size + aCount > Capacity) {
            // Room for a whole chunk and its last list from the start, in most searches.
            const std::size_t capacity =
                std::max({2 * Capacity, Size + aCount, 2 * ChunkOccurrences});
            auto grown = std::make_unique_for_overwrite<TIndexCol[]>(capacity);
            std::copy_n(Occurrences.get(), Size, grown.get());
            Occurrences = std::move(grown);
            Capacity = capacity;
        }
        return {Occurrences.get() + Size, aCount};
    }

    void Clear()
    {
        Size = 0;
        Begin.assign(1, 0);
        RevComp.clear();
        ListNumber.clear();
        Ordered = true;
    }
};

struct TKmerPart
{
    uint32_t First = 0; // IDs [First, Last)
    uint32_t Last = 0;
    TEvidence::TSideTable Side;
    std::vector<TCandidateRef> Candidates;
    // With the report order asked for: the first-occurrence key and the ID of every candidate.
    std::vector<std::pair<uint64_t, uint32_t>> FirstHits;
    std::vector<std::size_t> Cursor;
};

template <bool RevComp>
void AddRun(TEvidence& aEvidence,
            TKmerPart& aPart,
            const TOccurrenceChunk& aChunk,
            std::size_t aList,
            std::size_t& aAt,
            std::size_t aEnd,
            uint32_t aLastID,
            uint64_t* aFirstKeys)
{
    const TIndexCol* occurrences = aChunk.Occurrences.get();
    for (; aAt < aEnd && occurrences[aAt].ID < aLastID; ++aAt) {
        const TIndexCol& occurrence = occurrences[aAt];
        const bool first = aEvidence.Add<RevComp>(occurrence.ID, occurrence.Offset, aPart.Side);
        if (first && aFirstKeys != nullptr) {
            aFirstKeys[occurrence.ID] =
                uint64_t{aChunk.ListNumber[aList]} << 32 | (aAt - aChunk.Begin[aList]);
        }
    }
}

void AddChunk(TEvidence& aEvidence,
              TKmerPart& aPart,
              const TOccurrenceChunk& aChunk,
              uint64_t* aFirstKeys)
{
    const std::size_t lists = aChunk.RevComp.size();
    const TIndexCol* occurrences = aChunk.Occurrences.get();
    if (!aChunk.Ordered) {
        for (std::size_t k = 0; k < lists; ++k) {
            for (std::size_t at = aChunk.Begin[k]; at < aChunk.Begin[k + 1]; ++at) {
                const uint32_t id = occurrences[at].ID;
                if (id >= aPart.First && id < aPart.Last) {
                    std::size_t one = at;
                    if (aChunk.RevComp[k]) {
                        AddRun<true>(aEvidence, aPart, aChunk, k, one, at + 1, aPart.Last,
                                     aFirstKeys);
                    } else {
                        AddRun<false>(aEvidence, aPart, aChunk, k, one, at + 1, aPart.Last,
                                      aFirstKeys);
                    }
                }
            }
        }
        return;
    }
    aPart.Cursor.resize(lists);
    for (std::size_t k = 0; k < lists; ++k) {
        aPart.Cursor[k] = static_cast<std::size_t>(
            std::partition_point(
                occurrences + aChunk.Begin[k], occurrences + aChunk.Begin[k + 1],
                [&](const TIndexCol& aOccurrence) { return aOccurrence.ID < aPart.First; }) -
            occurrences);
    }
    for (uint32_t tile = aPart.First; tile < aPart.Last;) {
        const uint32_t tileLast =
            aPart.Last - tile > TileSequences ? tile + TileSequences : aPart.Last;
        for (std::size_t k = 0; k < lists; ++k) {
            if (aChunk.RevComp[k]) {
                AddRun<true>(aEvidence, aPart, aChunk, k, aPart.Cursor[k], aChunk.Begin[k + 1],
                             tileLast, aFirstKeys);
            } else {
                AddRun<false>(aEvidence, aPart, aChunk, k, aPart.Cursor[k], aChunk.Begin[k + 1],
                              tileLast, aFirstKeys);
            }
        }
        tile = tileLast;
    }
}

} // namespace

struct TKVQuery::TSearchContext
{
    std::string Sequence;
    // Made once per search, shared read-only by all tasks.
    std::unique_ptr<const TQueryAligner> Aligner;
    std::unique_ptr<const TCandidateFilter> Filter;
    uint32_t MinLCSlength = 0;
    uint32_t MinMatches = 0;
    float MinMatchPercent = 0;
    uint32_t MatrixSize = 0;
    bool Local = false;
    std::atomic<uint32_t> TaskCount{0};
    // Candidates taken up by the tasks, and found, over all databases so far.
    std::atomic<uint64_t> Aligned{0};
    uint64_t Candidates = 0;
    // Set when the search fails, so that tasks still queued end quickly.
    std::atomic<bool> Stop{false};
    std::mutex HandOverMutex;
    std::vector<THit> HandOvers;
    // Last member: destroyed first, it waits for every task before the rest goes away.
    TTaskPool Pool;
};

TKVQuery::TKVQuery() = default;

TKVQuery::~TKVQuery() = default;

void TKVQuery::AddDatabase(const std::string& aDBFileName)
{
    DatabaseFile.push_back(aDBFileName);
}

void TKVQuery::Report(const std::string& aString,
                      TProgressStage aStage,
                      uint64_t aAligned,
                      uint64_t aCandidates)
{
    if (fProgressEvent) {
        const std::chrono::milliseconds elapsed = StopWatch.Elapsed();
        if (elapsed != fStampTime) {
            fStamp = FormatTimeStamp(elapsed);
            fStampTime = elapsed;
        }
        fProgressEvent(this, TProgress{aStage, -1, fStamp + aString, aAligned, aCandidates});
    }
}

void TKVQuery::SetSequenceDatabase(const std::string& aSequenceFileName)
{
    DBIndexReader =
        std::make_unique<TDBIndexReader>(aSequenceFileName, fProgressEvent, fStop.Token());
    RandomSequenceReader1 = std::make_shared<TRandomSequenceReader>(
        aSequenceFileName, AccessPointFileNameOf(IndexFileNameOf(aSequenceFileName)));
    if (RandomSequenceReader1->mySequenceType.empty()) {
        throw TFileError(RandomSequenceReader1->OpenError);
    }
}

int32_t TKVQuery::QueryListSort(const TQueryEntry& Item1, const TQueryEntry& Item2)
{
    return static_cast<int32_t>(std::lround(
        (static_cast<double>(Item2.Matches) - static_cast<double>(Item1.Matches)) * 100));
}

TQueryResult TKVQuery::Start(const std::string& aSequence,
                             uint32_t /*aMinKmerHits*/,
                             uint32_t aMinLCSlength,
                             uint32_t aMinMatches,
                             float aMinMatchPercent,
                             uint32_t aMatrixSize,
                             bool aLocal)
{
    TSearchContext context;
    context.Sequence = aSequence;
    context.MinLCSlength = aMinLCSlength;
    context.MinMatches = aMinMatches;
    context.MinMatchPercent = aMinMatchPercent;
    context.MatrixSize = aMatrixSize;
    context.Local = aLocal;

    Report("Starting query ...");
    if (DatabaseFile.empty()) {
        Report("No database specified.");
        return {};
    }
    StopWatch.Start();
    QueryResultList.clear();
    // In local mode the chain is only where the stretch is looked for: a chain of any
    // similarity goes on to it. The pre-filter holds in both modes: its argument covers every
    // alignment in which equal bases match and the diagonal changes only at gap columns, and a
    // stretch, realigned or not, is one such alignment with the figures that the thresholds
    // judge.
    context.Aligner = std::make_unique<TQueryAligner>(
        aSequence, aMinLCSlength, aLocal ? 0.0F : aMinMatchPercent, aMatrixSize);
    context.Filter = std::make_unique<TCandidateFilter>(aSequence, aMinMatches, aMinMatchPercent);

    std::exception_ptr error;
    try {
        for (std::size_t i = 0; i < DatabaseFile.size() && !Cancelled(); ++i) {
            SearchDatabase(context, i);
        }
    } catch (const TStopRequested&) {
        // Cancelled while the index was built: the search returns what it has.
    } catch (...) {
        error = std::current_exception();
        context.Stop = true;
        DBIndexReader.reset();
        RandomSequenceReader1.reset();
    }
    // Every task is awaited, also after an error: nothing of this search outlives Start.
    for (;;) {
        try {
            if (context.Pool.WaitFor(500ms)) {
                break;
            }
        } catch (...) {
            if (!error) {
                error = std::current_exception();
            }
            context.Stop = true;
            continue;
        }
        DrainHandOvers(context);
        if (!error) {
            Report("Processing " + std::to_string(context.TaskCount.load()) + " alignments",
                   TProgressStage::Aligning, context.Aligned.load(), context.Candidates);
        }
    }
    DrainHandOvers(context);
    if (error) {
        StopWatch.Stop();
        std::rethrow_exception(error);
    }

    Report("Building query result");
    // Matches first, as QueryListSort orders them; ties in database order and by sequence ID,
    // so that the list does not depend on which task finished first.
    std::sort(QueryResultList.begin(), QueryResultList.end(), [](const THit& a, const THit& b) {
        if (const int32_t order = QueryListSort(a.Entry, b.Entry)) {
            return order < 0;
        }
        if (a.DatabaseIndex != b.DatabaseIndex) {
            return a.DatabaseIndex < b.DatabaseIndex;
        }
        return a.Entry.DB_SeqId < b.Entry.DB_SeqId;
    });
    TQueryResult result;
    result.reserve(QueryResultList.size());
    for (THit& hit : QueryResultList) {
        result.push_back(std::move(hit.Entry));
    }
    QueryResultList.clear();
    QueryResultList.shrink_to_fit();
    Report("Number of hits: " + std::to_string(result.size()));
    StopWatch.Stop();
    return result;
}

void TKVQuery::DrainHandOvers(TSearchContext& aContext)
{
    std::vector<THit> arrived;
    {
        std::lock_guard lock(aContext.HandOverMutex);
        arrived.swap(aContext.HandOvers);
    }
    for (THit& hit : arrived) {
        QueryResultList.push_back(std::move(hit));
        aContext.TaskCount.fetch_sub(1);
    }
}

void TKVQuery::SearchDatabase(TSearchContext& aContext, std::size_t aDatabaseIndex)
{
    const std::string& databaseName = DatabaseFile[aDatabaseIndex];
    Report("Querying database: " + ExtractFileName(databaseName));
    SetSequenceDatabase(databaseName);
    const uint32_t sequenceCount = DBIndexReader->SequenceCount;

    // The k-mer pass: every window of the query, forward and reverse complement. The IDs are
    // also put in the order of their first occurrence, the order in which candidates are
    // reported, when someone is shown the reports.
    const bool wantOrder = fProgressEvent && fProgressTexts != TProgressTexts::PhasesOnly;
    std::vector<uint32_t> firstHitOrder;
    std::vector<TCandidateRef> candidates;
    {
        std::vector<std::pair<uint16_t, bool>> lists;
        const std::string& query = aContext.Sequence;
        if (query.size() >= kmerSize) {
            uint32_t kmerVal = Bit8CharToBit2ByteIndexed(query[0]);
            for (uint32_t i = 1; i <= kmerSize - 2; ++i) {
                kmerVal = kmerVal * 4 + Bit8CharToBit2ByteIndexed(query[i]);
            }
            for (std::size_t kmerPos = 1; kmerPos + kmerSize - 1 <= query.size(); ++kmerPos) {
                kmerVal = (kmerVal * 4 + Bit8CharToBit2ByteIndexed(query[kmerPos + kmerSize - 2])) &
                          0xFFFF;
                lists.emplace_back(static_cast<uint16_t>(kmerVal), false);
                lists.emplace_back(RevCompOfKmer[kmerVal], true);
            }
        }

        TEvidence evidence(sequenceCount);
        const std::size_t tiles = (std::size_t{sequenceCount} + TileSequences - 1) / TileSequences;
        const std::size_t partCount = std::max<std::size_t>(
            1, std::min(tiles, 2 * std::max<std::size_t>(1, WorkerThreads())));
        std::vector<TKmerPart> parts(partCount);
        for (std::size_t p = 0; p < partCount; ++p) {
            parts[p].First = static_cast<uint32_t>(tiles * p / partCount * TileSequences);
            parts[p].Last = static_cast<uint32_t>(
                std::min<std::size_t>(sequenceCount, tiles * (p + 1) / partCount * TileSequences));
        }

        // With the report order asked for, the key of each sequence's first occurrence:
        // list number << 32 | index in the list, which sorts the sequences as a single walk
        // would have met them. Written for sequences met, read for candidates only.
        std::unique_ptr<uint64_t[]> firstKeys;
        if (wantOrder) {
            firstKeys = std::make_unique_for_overwrite<uint64_t[]>(std::max(sequenceCount, 1u));
        }
        TOccurrenceChunk chunks[2];
        // Destroyed first: it waits for the tasks that use the chunks.
        TTaskPool pool;
        std::size_t next = 0;
        for (int which = 0; next < lists.size(); which ^= 1) {
            if (Cancelled()) {
                pool.Wait();
                return;
            }
            // Read the next chunk while the tasks work on the one before.
            TOccurrenceChunk& chunk = chunks[which];
            chunk.Clear();
            while (next < lists.size() && chunk.Size < ChunkOccurrences) {
                const uint32_t count = DBIndexReader->KmerCount(lists[next].first);
                const std::span<TIndexCol> list = chunk.Append(count);
                DBIndexReader->ReadKmers(lists[next].first, list);
                // Counted without a branch, so that the loop runs in vector registers.
                uint32_t descents = 0;
                for (uint32_t j = 1; j < count; ++j) {
                    descents += list[j - 1].ID > list[j].ID ? 1 : 0;
                }
                chunk.Ordered &= descents == 0;
                chunk.Size += count;
                chunk.Begin.push_back(chunk.Size);
                chunk.RevComp.push_back(lists[next].second);
                chunk.ListNumber.push_back(static_cast<uint32_t>(next));
                ++next;
            }
            pool.Wait();
            for (TKmerPart& part : parts) {
                pool.Run([&evidence, &part, &chunk, keys = firstKeys.get()] {
                    AddChunk(evidence, part, chunk, keys);
                });
            }
        }
        pool.Wait();

        // Candidates: enough neighbouring occurrences at differing offsets in one direction;
        // aligned forward only when the forward evidence is stronger. They are read and aligned
        // in ID order, which is file order, so that records that lie close together are read
        // together; the order of the hits does not depend on it.
        for (TKmerPart& part : parts) {
            pool.Run([&evidence, &part, keys = firstKeys.get()] {
                for (uint32_t id = part.First; id < part.Last; ++id) {
                    const TMatchEntry entry = evidence.Get(id, part.Side);
                    if (IsCandidate(entry)) {
                        part.Candidates.push_back(
                            {id, !(entry.ForwardTandemCount > entry.RevCompTandemCount)});
                        if (keys != nullptr) {
                            part.FirstHits.emplace_back(keys[id], id);
                        }
                    }
                }
            });
        }
        pool.Wait();
        std::size_t candidateCount = 0;
        for (const TKmerPart& part : parts) {
            candidateCount += part.Candidates.size();
        }
        candidates.reserve(candidateCount);
        std::vector<std::pair<uint64_t, uint32_t>> firstHits;
        for (TKmerPart& part : parts) {
            candidates.insert(candidates.end(), part.Candidates.begin(), part.Candidates.end());
            firstHits.insert(firstHits.end(), part.FirstHits.begin(), part.FirstHits.end());
            part = {};
        }
        std::sort(firstHits.begin(), firstHits.end());
        firstHitOrder.reserve(firstHits.size());
        for (const auto& hit : firstHits) {
            firstHitOrder.push_back(hit.second);
        }
    }

    aContext.Candidates += candidates.size();
    // Every candidate is reported, in the order of its first k-mer occurrence, as the work
    // reaches it.
    std::size_t reported = 0;
    const auto reportUpTo = [&](std::size_t aCount) {
        if (!wantOrder) {
            reported = std::max(reported, aCount);
            return;
        }
        for (; reported < aCount && !Cancelled(); ++reported) {
            Report("Checking alignments, ID: " + std::to_string(firstHitOrder[reported]),
                   TProgressStage::Aligning, aContext.Aligned.load(), aContext.Candidates);
        }
    };

    // Records are read inside the tasks when the reader can do so; a reader of UTF-16 text
    // cannot, and then the calling thread reads them.
    const std::shared_ptr<const TRandomSequenceReader> reader = RandomSequenceReader1;
    const bool readInTasks = reader->ReadSamples({}, {});
    // So do the lookups of their record positions; the tasks share the index reader.
    const std::shared_ptr<TDBIndexReader> index(std::move(DBIndexReader));

    // A batch: its candidates and, where the calling thread read the records, their samples.
    const auto alignBatch = [this, &aContext, aDatabaseIndex, databaseName, readInTasks,
                             index](std::span<TCandidate> aBatch,
                                    std::span<const TSimpleSequenceSample> aSamples,
                                    const TRandomSequenceReader& aReader) {
        TQueryAligner::TScratch scratch;
        TCandidateFilter::TScratch filterScratch;
        bool filtering = true;
        uint32_t judged = 0;
        uint32_t rejected = 0;
        // One long alignment asks this too, every few thousand steps.
        const auto searchStopped = [this, &aContext] { return aContext.Stop || Cancelled(); };
        const TKernelStopCheck stopCheck(searchStopped);
        const auto align = [&](const TCandidate& aCandidate, const TSimpleSequenceSample& aSample) {
            if (searchStopped()) {
                return false;
            }
            aContext.Aligned.fetch_add(1, std::memory_order_relaxed);
            if (aSample.SSSeq.empty()) {
                return true; // a record that cannot be read yields nothing
            }
            aContext.TaskCount.fetch_add(1);
            if (filtering) {
                const bool mayHit =
                    aContext.Filter->MayHit(aSample.SSSeq, aCandidate.RevComp, filterScratch);
                ++judged;
                rejected += mayHit ? 0 : 1;
                // Where the filter rejects too few to pay for itself, the rest of the batch
                // goes straight to the aligner; the hits are the same either way.
                if (judged == FilterTrial && rejected < FilterTrial / 8) {
                    filtering = false;
                }
                if (!mayHit) {
                    return true;
                }
            }
            THit hit;
            TQueryEntry& entry = hit.Entry;
            if (!aContext.Aligner->Align(aSample.SSSeq, aCandidate.RevComp, entry, scratch,
                                         stopCheck)) {
                return true;
            }
            if (aContext.Local) {
                // The stretch is found on the aligned strings, and its own gaps kept.
                const TAlignedSequences alignment{entry.AlignedQuery(), entry.Offset1,
                                                  entry.AlignedRecord(), entry.Offset2};
                TLocalStretch stretch;
                if (!FindLocalStretch(alignment, stretch)) {
                    return true;
                }
                SetLocalFigures(stretch, entry);
                const std::shared_ptr<const std::string> query = entry.Query;
                entry.SetAlignedQuery(stretch.Alignment.AlignedSequence1);
                if (query && *entry.Query == *query) {
                    entry.Query = query;
                }
                entry.Offset1 = stretch.Alignment.Offset1;
                entry.SetAlignedRecord(stretch.Alignment.AlignedSequence2);
                entry.Offset2 = stretch.Alignment.Offset2;
            } else {
                GetIdentity(entry, entry.Matches, entry.Mismatches, entry.GapCount1,
                            entry.GapCount2, entry.Identity);
            }
            // A not-a-number identity fails this comparison and is rejected.
            if (!(static_cast<double>(entry.Identity) >=
                  static_cast<double>(aContext.MinMatchPercent)) ||
                entry.Matches < aContext.MinMatches) {
                return true;
            }
            entry.DB_Name = databaseName;
            entry.DB_SeqId = aCandidate.ID;
            entry.DB_FilePosition = aCandidate.FilePosition;
            entry.DB_SampleName = aSample.Name;
            entry.IsRevCompDirection = aCandidate.RevComp;
            hit.DatabaseIndex = aDatabaseIndex;
            std::lock_guard lock(aContext.HandOverMutex);
            aContext.HandOvers.push_back(std::move(hit));
            return true;
        };
        if (!readInTasks) {
            for (std::size_t i = 0; i < aBatch.size(); ++i) {
                if (!align(aBatch[i], aSamples[i])) {
                    return;
                }
            }
            return;
        }
        std::vector<uint32_t> ids(aBatch.size());
        std::transform(aBatch.begin(), aBatch.end(), ids.begin(),
                       [](const TCandidate& aCandidate) { return aCandidate.ID; });
        std::vector<int64_t> positions(aBatch.size());
        // The record starts are checked on the bytes the reader reads for the records, so the
        // database is read once.
        index->GetFilePositions(ids, positions, false);
        for (std::size_t i = 0; i < aBatch.size(); ++i) {
            aBatch[i].FilePosition = positions[i];
        }
        std::vector<unsigned char> startBytes(2 * aBatch.size(), 0);
        aReader.ReadSamples(
            positions,
            [&](std::size_t aIndex, TSimpleSequenceSample& aSample) {
                index->CheckRecordStart(aBatch[aIndex].ID, positions[aIndex],
                                        &startBytes[2 * aIndex]);
                return align(aBatch[aIndex], aSample);
            },
            startBytes);
    };

    const std::size_t maxInFlight = 4 * std::max(1u, std::thread::hardware_concurrency());
    // Before each batch is handed out: room in the queue, and the hits found so far taken in.
    const auto waitForRoom = [&] {
        while (!aContext.Pool.WaitForPending(maxInFlight, 100ms)) {
            DrainHandOvers(aContext);
        }
        DrainHandOvers(aContext);
    };

    if (readInTasks) {
        // A task takes its stretch of the candidate list as it is: the calling thread only hands
        // out the stretches and reports.
        const auto shared =
            std::make_shared<const std::vector<TCandidateRef>>(std::move(candidates));
        for (std::size_t first = 0; first < shared->size(); first += BatchCandidates) {
            if (Cancelled()) {
                break;
            }
            const std::size_t last = std::min(shared->size(), first + BatchCandidates);
            reportUpTo(last);
            if (Cancelled()) {
                break;
            }
            waitForRoom();
            aContext.Pool.Run([alignBatch, reader, shared, first, last] {
                std::vector<TCandidate> batch(last - first);
                for (std::size_t i = first; i < last; ++i) {
                    batch[i - first].ID = (*shared)[i].ID;
                    batch[i - first].RevComp = (*shared)[i].RevComp;
                }
                alignBatch(batch, {}, *reader);
            });
        }
        RandomSequenceReader1.reset();
        return;
    }

    std::vector<TCandidate> batch;
    std::vector<TSimpleSequenceSample> samples;
    std::size_t batchBases = 0;
    const auto submit = [&] {
        if (batch.empty()) {
            return;
        }
        waitForRoom();
        aContext.Pool.Run(
            [alignBatch, reader, batch = std::move(batch), samples = std::move(samples)]() mutable {
                alignBatch(batch, samples, *reader);
            });
        batch = {};
        samples = {};
        batchBases = 0;
    };

    std::vector<uint32_t> ids;
    std::vector<int64_t> positions;
    for (std::size_t first = 0; first < candidates.size(); first += BatchCandidates) {
        if (Cancelled()) {
            break;
        }
        const std::size_t last = std::min(candidates.size(), first + BatchCandidates);
        reportUpTo(last);
        if (Cancelled()) {
            break;
        }
        ids.resize(last - first);
        positions.resize(last - first);
        for (std::size_t i = first; i < last; ++i) {
            ids[i - first] = candidates[i].ID;
        }
        index->GetFilePositions(ids, positions);
        for (std::size_t i = first; i < last; ++i) {
            const TCandidate candidate{candidates[i].ID, candidates[i].RevComp,
                                       positions[i - first]};
            // A fresh sample for every candidate: a record that cannot be read stays empty and
            // yields nothing, instead of lending it the previous candidate's sequence.
            TSimpleSequenceSample sample;
            RandomSequenceReader1->ReadSample(candidate.FilePosition, sample);
            if (sample.SSSeq.empty()) {
                continue;
            }
            batchBases += sample.SSSeq.size();
            batch.push_back(candidate);
            samples.push_back(std::move(sample));
            if (batch.size() >= BatchCandidates || batchBases >= BatchBases) {
                submit();
            }
        }
        submit();
    }
    RandomSequenceReader1.reset();
}
