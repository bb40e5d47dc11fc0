// The search of the query engine: k-mer pass, candidate selection, parallel alignment, hit list.

#include "query/KV_DBQuery.h"

#include "platform/KV_TaskPool.h"
#include "sequence/KV_FileHelper.h"

#include <algorithm>
#include <cmath>
#include <thread>

using namespace std::chrono_literals;

namespace {

// One candidate record on its way to an alignment task.
struct TCandidate
{
    uint32_t ID = 0;
    int64_t FilePosition = 0;
    bool RevComp = false;
    TSimpleSequenceSample Sample;
};

// Candidates go to the tasks in batches: one task per read would cost more in scheduling than
// many of the alignments it runs. A batch closes at this many candidates or bases.
constexpr std::size_t BatchCandidates = 64;
constexpr std::size_t BatchBases = 256 * 1024;

} // namespace

struct TKVQuery::TSearchContext
{
    std::string Sequence;
    uint32_t MinLCSlength = 0;
    uint32_t MinMatches = 0;
    float MinMatchPercent = 0;
    uint32_t MatrixSize = 0;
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

void TKVQuery::Report(const std::string& aString)
{
    if (fProgressEvent) {
        fProgressEvent(this, FormatTimeStamp(StopWatch.Elapsed()) + aString);
    }
}

void TKVQuery::SetSequenceDatabase(const std::string& aSequenceFileName)
{
    DBIndexReader = std::make_unique<TDBIndexReader>(aSequenceFileName, fProgressEvent);
    RandomSequenceReader1 = std::make_unique<TRandomSequenceReader>(aSequenceFileName);
}

int32_t TKVQuery::QueryListSort(const TQueryEntry& Item1, const TQueryEntry& Item2)
{
    return static_cast<int32_t>(
        std::lround((static_cast<double>(Item2.Matches) - static_cast<double>(Item1.Matches)) *
                    100));
}

TQueryResult TKVQuery::Start(const std::string& aSequence,
                             uint32_t /*aMinKmerHits*/,
                             uint32_t aMinLCSlength,
                             uint32_t aMinMatches,
                             float aMinMatchPercent,
                             uint32_t aMatrixSize)
{
    TSearchContext context;
    context.Sequence = aSequence;
    context.MinLCSlength = aMinLCSlength;
    context.MinMatches = aMinMatches;
    context.MinMatchPercent = aMinMatchPercent;
    context.MatrixSize = aMatrixSize;

    Report("Starting query ...");
    if (DatabaseFile.empty()) {
        Report("No database specified.");
        return {};
    }
    StopWatch.Start();
    QueryResultList.clear();

    std::exception_ptr error;
    try {
        for (std::size_t i = 0; i < DatabaseFile.size() && !fCancelled; ++i) {
            SearchDatabase(context, i);
        }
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
            Report("Processing " + std::to_string(context.TaskCount.load()) + " alignments");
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
    for (const THit& hit : QueryResultList) {
        result.push_back(hit.Entry);
    }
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

    // The k-mer pass: every window of the query, forward and reverse complement.
    std::vector<int64_t> HitSequenceIdx(DBIndexReader->SequenceCount, -1);
    std::vector<TMatchEntry> MatchArray;
    TIndexColArray Indexed_kmer(1024);
    auto addOccurrences = [&](uint32_t aCount, bool aRevComp) {
        for (uint32_t j = 0; j < aCount; ++j) {
            const TIndexCol& occurrence = Indexed_kmer[j];
            int64_t& index = HitSequenceIdx[occurrence.ID];
            if (index < 0) {
                index = static_cast<int64_t>(MatchArray.size());
                MatchArray.push_back(TMatchEntry{occurrence.ID, 0, 0, 0, 0});
            }
            TMatchEntry& entry = MatchArray[static_cast<std::size_t>(index)];
            uint32_t& last = aRevComp ? entry.RevCompLastOffset : entry.ForwardLastOffset;
            uint32_t& tandem = aRevComp ? entry.RevCompTandemCount : entry.ForwardTandemCount;
            if (last != 0 && last != occurrence.Offset) {
                ++tandem;
            }
            last = occurrence.Offset;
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
            if (fCancelled) {
                return;
            }
            kmerVal = (kmerVal * 4 + Bit8CharToBit2ByteIndexed(query[kmerPos + kmerSize - 2])) &
                      0xFFFF;
            DBIndexReader->GetKmers(static_cast<uint16_t>(kmerVal), kmerCount, Indexed_kmer);
            addOccurrences(kmerCount, false);
            DBIndexReader->GetKmers(RevCompOfKmer[kmerVal], kmerCount, Indexed_kmer);
            addOccurrences(kmerCount, true);
        }
    }
    HitSequenceIdx = {};

    // Candidates: enough neighbouring occurrences at differing offsets in one direction.
    const std::size_t maxInFlight = 4 * std::max(1u, std::thread::hardware_concurrency());
    std::vector<TCandidate> batch;
    std::size_t batchBases = 0;
    auto submit = [&] {
        if (batch.empty()) {
            return;
        }
        while (!aContext.Pool.WaitForPending(maxInFlight, 100ms)) {
            DrainHandOvers(aContext);
        }
        DrainHandOvers(aContext);
        aContext.Pool.Run([this, &aContext, aDatabaseIndex, databaseName,
                           candidates = std::move(batch)] {
            for (const TCandidate& candidate : candidates) {
                if (aContext.Stop || fCancelled) {
                    return;
                }
                aContext.TaskCount.fetch_add(1);
                TAlignedSequences alignment;
                if (!MakeAlignment(aContext.Sequence, candidate.Sample.SSSeq, candidate.RevComp,
                                   aContext.MinLCSlength, aContext.MinMatchPercent,
                                   aContext.MatrixSize, alignment)) {
                    continue;
                }
                THit hit;
                TQueryEntry& entry = hit.Entry;
                GetIdentity(alignment, entry.Matches, entry.Mismatches, entry.GapCount1,
                            entry.GapCount2, entry.Identity);
                // A not-a-number identity fails this comparison and is rejected.
                if (!(static_cast<double>(entry.Identity) >=
                      static_cast<double>(aContext.MinMatchPercent)) ||
                    entry.Matches < aContext.MinMatches) {
                    continue;
                }
                entry.DB_Name = databaseName;
                entry.DB_SeqId = candidate.ID;
                entry.DB_FilePosition = candidate.FilePosition;
                entry.DB_SampleName = candidate.Sample.Name;
                entry.Sequence1 = std::move(alignment.AlignedSequence1);
                entry.Offset1 = alignment.Offset1;
                entry.Sequence2 = std::move(alignment.AlignedSequence2);
                entry.Offset2 = alignment.Offset2;
                entry.IsRevCompDirection = candidate.RevComp;
                hit.DatabaseIndex = aDatabaseIndex;
                std::lock_guard lock(aContext.HandOverMutex);
                aContext.HandOvers.push_back(std::move(hit));
            }
        });
        batch = {};
        batchBases = 0;
    };

    for (const TMatchEntry& entry : MatchArray) {
        if (fCancelled) {
            break;
        }
        if (entry.ForwardTandemCount < fitkmerCount && entry.RevCompTandemCount < fitkmerCount) {
            continue;
        }
        Report("Checking alignments, ID: " + std::to_string(entry.SeqID));
        TCandidate candidate;
        candidate.ID = entry.SeqID;
        candidate.FilePosition = DBIndexReader->GetFilePosition(entry.SeqID);
        candidate.RevComp = !(entry.ForwardTandemCount > entry.RevCompTandemCount);
        // A fresh sample for every candidate: a record that cannot be read stays empty and
        // yields nothing, instead of lending it the previous candidate's sequence.
        RandomSequenceReader1->ReadSample(candidate.FilePosition, candidate.Sample);
        if (candidate.Sample.SSSeq.empty()) {
            continue;
        }
        batchBases += candidate.Sample.SSSeq.size();
        batch.push_back(std::move(candidate));
        if (batch.size() >= BatchCandidates || batchBases >= BatchBases) {
            submit();
        }
    }
    submit();
    RandomSequenceReader1.reset();
    DBIndexReader.reset();
}
