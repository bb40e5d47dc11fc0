// The search of the query engine: k-mer pass, candidate selection, parallel alignment, hit list.

#include "index/KV_DBIndexer.h"
#include "platform/KV_TaskPool.h"
#include "query/KV_DBQuery.h"
#include "query/KV_LocalAlign.h"
#include "sequence/KV_FileHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// One candidate on its way to an alignment task. Records are read by the task itself where the
// reader can do so from any thread; otherwise the calling thread reads them into Sample.
struct TCandidate
{
    uint32_t ID = 0;
    bool RevComp = false;
    int64_t FilePosition = 0;
    TSimpleSequenceSample Sample;
};

// Candidates go to the tasks in batches: one task per read would cost more in scheduling than
// many of the alignments it runs. A batch closes at this many candidates, or, when the calling
// thread reads the records, at this many bases.
constexpr std::size_t BatchCandidates = 256;
constexpr std::size_t BatchBases = 256 * 1024;
// The first candidates of a batch on which the pre-filter shows whether it pays.
constexpr uint32_t FilterTrial = 32;

// The k-mer evidence of every database sequence, indexed by sequence ID: the k-mer pass touches
// it at random for every occurrence, so it is kept small. An entry takes 8 bytes: offsets as
// window numbers ((Offset - 1) / 8 + 1, since the index stores the windows that start at 1, 9,
// 17, ...; 0 while there is none) and the counts in 16 bits. An entry whose values do not fit
// (a very long sequence, a count beyond 65,534, an offset that starts no window) moves for good
// to a side table of full TMatchEntry records, its array entry marked. The array is zeroed memory
// fresh from the system, in large pages where the system gives them on request.
class TEvidence
{
public:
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

    // Appends one occurrence; true when it is the first of its sequence.
    template <bool RevComp> bool Add(uint32_t aID, uint32_t aOffset)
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
            Spill(aID);
        }
        TMatchEntry& full = fSpilled[aID];
        uint32_t& last = RevComp ? full.RevCompLastOffset : full.ForwardLastOffset;
        uint32_t& tandem = RevComp ? full.RevCompTandemCount : full.ForwardTandemCount;
        tandem += last != 0 && last != aOffset ? 1 : 0;
        last = aOffset;
        return first;
    }

    void Prefetch(uint32_t aID) const { __builtin_prefetch(&fEntries[aID], 1); }

    // The tandem counts of one sequence.
    TMatchEntry operator[](uint32_t aID) const
    {
        const TCompact& entry = fEntries[aID];
        if (entry.ForwardLast == Spilled) {
            return fSpilled.at(aID);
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

    void Spill(uint32_t aID)
    {
        TCompact& entry = fEntries[aID];
        fSpilled[aID] = (*this)[aID];
        entry.ForwardLast = Spilled;
    }

    TCompact* fEntries;
    std::unordered_map<uint32_t, TMatchEntry> fSpilled;
};

bool IsCandidate(const TMatchEntry& aEntry)
{
    return aEntry.ForwardTandemCount >= TKVQuery::fitkmerCount ||
           aEntry.RevCompTandemCount >= TKVQuery::fitkmerCount;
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

void TKVQuery::Report(const std::string& aString, TProgressStage aStage)
{
    if (fProgressEvent) {
        const std::chrono::milliseconds elapsed = StopWatch.Elapsed();
        if (elapsed != fStampTime) {
            fStamp = FormatTimeStamp(elapsed);
            fStampTime = elapsed;
        }
        fProgressEvent(this, TProgress{aStage, -1, fStamp + aString});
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
                   TProgressStage::Aligning);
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

    // The k-mer pass: every window of the query, forward and reverse complement. The evidence
    // is indexed by sequence ID; the IDs are also kept in the order of their first occurrence,
    // the order in which candidates are reported.
    std::vector<uint32_t> firstHitOrder;
    std::vector<TCandidateRef> candidates;
    {
        TEvidence evidence(sequenceCount);
        firstHitOrder.reserve(sequenceCount);
        TIndexColArray Indexed_kmer(1024);
        const auto addOccurrences = [&]<bool RevComp>(uint32_t aCount) {
            // The entries lie far apart: ask for those a few occurrences ahead early.
            constexpr uint32_t ahead = 16;
            for (uint32_t j = 0; j < std::min(aCount, ahead); ++j) {
                evidence.Prefetch(Indexed_kmer[j].ID);
            }
            for (uint32_t j = 0; j < aCount; ++j) {
                if (j + ahead < aCount) {
                    evidence.Prefetch(Indexed_kmer[j + ahead].ID);
                }
                const TIndexCol& occurrence = Indexed_kmer[j];
                if (evidence.Add<RevComp>(occurrence.ID, occurrence.Offset)) {
                    firstHitOrder.push_back(occurrence.ID);
                }
            }
        };
        const std::string& query = aContext.Sequence;
        if (query.size() >= kmerSize) {
            uint32_t kmerVal = Bit8CharToBit2ByteIndexed(query[0]);
            for (uint32_t i = 1; i <= kmerSize - 2; ++i) {
                kmerVal = kmerVal * 4 + Bit8CharToBit2ByteIndexed(query[i]);
            }
            uint32_t kmerCount = 0;
            for (std::size_t kmerPos = 1; kmerPos + kmerSize - 1 <= query.size(); ++kmerPos) {
                if (Cancelled()) {
                    return;
                }
                kmerVal = (kmerVal * 4 + Bit8CharToBit2ByteIndexed(query[kmerPos + kmerSize - 2])) &
                          0xFFFF;
                DBIndexReader->GetKmers(static_cast<uint16_t>(kmerVal), kmerCount, Indexed_kmer);
                addOccurrences.template operator()<false>(kmerCount);
                DBIndexReader->GetKmers(RevCompOfKmer[kmerVal], kmerCount, Indexed_kmer);
                addOccurrences.template operator()<true>(kmerCount);
            }
        }

        // Candidates: enough neighbouring occurrences at differing offsets in one direction;
        // aligned forward only when the forward evidence is stronger. They are read and aligned
        // in ID order, which is file order, so that records that lie close together are read
        // together; the order of the hits does not depend on it. A bit per sequence then keeps
        // the candidates of the report order.
        std::vector<uint64_t> isCandidate((std::size_t{sequenceCount} + 63) / 64);
        candidates.reserve(firstHitOrder.size()); // every candidate was hit at least once
        for (uint32_t id = 0; id < sequenceCount; ++id) {
            const TMatchEntry entry = evidence[id];
            if (IsCandidate(entry)) {
                candidates.push_back({id, !(entry.ForwardTandemCount > entry.RevCompTandemCount)});
                isCandidate[id / 64] |= uint64_t{1} << (id % 64);
            }
        }
        std::erase_if(firstHitOrder,
                      [&](uint32_t aID) { return (isCandidate[aID / 64] >> (aID % 64) & 1) == 0; });
        firstHitOrder.shrink_to_fit();
    }

    // Every candidate is reported, in the order of its first k-mer occurrence, as the work
    // reaches it.
    std::size_t reported = 0;
    const auto reportUpTo = [&](std::size_t aCount) {
        if (!fProgressEvent || fProgressTexts == TProgressTexts::PhasesOnly) {
            reported = std::max(reported, aCount);
            return;
        }
        for (; reported < aCount && !Cancelled(); ++reported) {
            Report("Checking alignments, ID: " + std::to_string(firstHitOrder[reported]),
                   TProgressStage::Aligning);
        }
    };

    // Records are read inside the tasks when the reader can do so; a reader of UTF-16 text
    // cannot, and then the calling thread reads them.
    const std::shared_ptr<const TRandomSequenceReader> reader = RandomSequenceReader1;
    const bool readInTasks = reader->ReadSamples({}, {});

    const auto alignBatch = [this, &aContext, aDatabaseIndex, databaseName,
                             readInTasks](std::vector<TCandidate>& aBatch,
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
            for (const TCandidate& candidate : aBatch) {
                if (!align(candidate, candidate.Sample)) {
                    return;
                }
            }
            return;
        }
        std::vector<int64_t> positions(aBatch.size());
        std::transform(aBatch.begin(), aBatch.end(), positions.begin(),
                       [](const TCandidate& aCandidate) { return aCandidate.FilePosition; });
        aReader.ReadSamples(positions, [&](std::size_t aIndex, TSimpleSequenceSample& aSample) {
            return align(aBatch[aIndex], aSample);
        });
    };

    const std::size_t maxInFlight = 4 * std::max(1u, std::thread::hardware_concurrency());
    std::vector<TCandidate> batch;
    std::size_t batchBases = 0;
    const auto submit = [&] {
        if (batch.empty()) {
            return;
        }
        while (!aContext.Pool.WaitForPending(maxInFlight, 100ms)) {
            DrainHandOvers(aContext);
        }
        DrainHandOvers(aContext);
        aContext.Pool.Run([alignBatch, reader, candidates = std::move(batch)]() mutable {
            alignBatch(candidates, *reader);
        });
        batch = {};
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
        DBIndexReader->GetFilePositions(ids, positions);
        for (std::size_t i = first; i < last; ++i) {
            TCandidate candidate;
            candidate.ID = candidates[i].ID;
            candidate.RevComp = candidates[i].RevComp;
            candidate.FilePosition = positions[i - first];
            if (!readInTasks) {
                // A fresh sample for every candidate: a record that cannot be read stays empty
                // and yields nothing, instead of lending it the previous candidate's sequence.
                RandomSequenceReader1->ReadSample(candidate.FilePosition, candidate.Sample);
                if (candidate.Sample.SSSeq.empty()) {
                    continue;
                }
                batchBases += candidate.Sample.SSSeq.size();
            }
            batch.push_back(std::move(candidate));
            if (batch.size() >= BatchCandidates || batchBases >= BatchBases) {
                submit();
            }
        }
        submit();
    }
    RandomSequenceReader1.reset();
    DBIndexReader.reset();
}
