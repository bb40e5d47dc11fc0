// Alignments per second of one alignment task (MakeAlignment, then GetIdentity) with the
// settings of a search: main run of at least 8, minimum identity 90 %, windows of 8; and of the
// search's aligner on long noisy reads.
//
//   align_bench --benchmark_counters_tabular=true
//
// Sequences are seeded random bases, so every run aligns the same pairs.

#include "query/KV_DBQuery.h"

#include <benchmark/benchmark.h>
#include <random>
#include <string>

namespace {

constexpr uint32_t MinOverlap = 8;
constexpr float MinMatchPercent = 90;
constexpr uint32_t MatrixSize = 8;

class TSequenceMaker
{
public:
    explicit TSequenceMaker(uint32_t aSeed)
        : fRandom(aSeed)
    {
    }

    std::string Bases(std::size_t aLength)
    {
        std::string text(aLength, ' ');
        for (char& c : text) {
            c = "ACGT"[Below(4)];
        }
        return text;
    }

    // A copy of aSource with about aRate per thousand substitutions, insertions and deletions.
    std::string Mutated(const std::string& aSource, uint32_t aRate)
    {
        std::string result;
        for (char c : aSource) {
            const uint32_t pick = Below(1000);
            if (pick >= aRate) {
                result.push_back(c);
            } else if (pick % 3 == 0) {
                result += Bases(1);
            } else if (pick % 3 == 1) {
                result.push_back(c);
                result += Bases(1);
            }
        }
        return result;
    }

    uint32_t Below(uint32_t aLimit)
    {
        return std::uniform_int_distribution<uint32_t>(0, aLimit - 1)(fRandom);
    }

private:
    std::mt19937 fRandom;
};

void RunAlignments(benchmark::State& aState,
                   const std::string& aQuery,
                   const std::vector<std::string>& aCandidates,
                   bool aRevComp)
{
    std::size_t aligned = 0;
    std::size_t next = 0;
    for (auto _ : aState) {
        TAlignedSequences alignment;
        const std::string& candidate = aCandidates[next];
        next = next + 1 == aCandidates.size() ? 0 : next + 1;
        if (TKVQuery::MakeAlignment(aQuery, candidate, aRevComp, MinOverlap, MinMatchPercent,
                                    MatrixSize, alignment)) {
            uint32_t matches = 0;
            uint32_t mismatches = 0;
            uint32_t gaps1 = 0;
            uint32_t gaps2 = 0;
            float identity = 0;
            TKVQuery::GetIdentity(alignment, matches, mismatches, gaps1, gaps2, identity);
            benchmark::DoNotOptimize(identity);
            ++aligned;
        }
        benchmark::DoNotOptimize(alignment);
    }
    aState.counters["alignments"] =
        benchmark::Counter(static_cast<double>(aState.iterations()), benchmark::Counter::kIsRate);
    aState.counters["made"] =
        static_cast<double>(aligned) / static_cast<double>(aState.iterations());
}

// 64 different candidates per case, so that one lucky pair does not decide the figure.
constexpr int CandidateCount = 64;

const std::string& Query2000()
{
    static const std::string query = TSequenceMaker(1).Bases(2000);
    return query;
}

std::string ReverseComplement(const std::string& aText)
{
    return Bit8StringToBit8RevCompString(aText);
}

void BM_Read150SimilarToQuery2000(benchmark::State& aState)
{
    TSequenceMaker maker(2);
    std::vector<std::string> reads;
    for (int i = 0; i < CandidateCount; ++i) {
        const std::size_t start = maker.Below(2000 - 150);
        reads.push_back(maker.Mutated(Query2000().substr(start, 150), 15));
    }
    RunAlignments(aState, Query2000(), reads, false);
}

void BM_Read150SimilarToQuery2000Reverse(benchmark::State& aState)
{
    TSequenceMaker maker(3);
    std::vector<std::string> reads;
    for (int i = 0; i < CandidateCount; ++i) {
        const std::size_t start = maker.Below(2000 - 150);
        reads.push_back(ReverseComplement(maker.Mutated(Query2000().substr(start, 150), 15)));
    }
    RunAlignments(aState, Query2000(), reads, true);
}

void BM_Read150DissimilarToQuery2000(benchmark::State& aState)
{
    TSequenceMaker maker(4);
    std::vector<std::string> reads;
    for (int i = 0; i < CandidateCount; ++i) {
        reads.push_back(maker.Bases(150));
    }
    RunAlignments(aState, Query2000(), reads, false);
}

// Two related 2,000-base sequences, about 2 % apart (rate per thousand as the argument).
void BM_Seq2000VsSeq2000(benchmark::State& aState)
{
    TSequenceMaker maker(5);
    std::vector<std::string> others;
    for (int i = 0; i < CandidateCount; ++i) {
        others.push_back(maker.Mutated(Query2000(), static_cast<uint32_t>(aState.range(0))));
    }
    RunAlignments(aState, Query2000(), others, false);
}

void BM_Seq2000VsUnrelatedSeq2000(benchmark::State& aState)
{
    TSequenceMaker maker(6);
    std::vector<std::string> others;
    for (int i = 0; i < CandidateCount; ++i) {
        others.push_back(maker.Bases(2000));
    }
    RunAlignments(aState, Query2000(), others, false);
}

// A query of range(0) bases of A with a C at every 89th position against records of A with a C
// at every 97th, one of them range(0) bases long: a few long alignments in which every probe of
// the common-run search starts with a run of A.
void BM_PolyAVsPolyA(benchmark::State& aState)
{
    const auto length = static_cast<std::size_t>(aState.range(0));
    const auto polyA = [](std::size_t aLength, std::size_t aEvery) {
        std::string text(aLength, 'A');
        for (std::size_t i = aEvery / 2; i < aLength; i += aEvery) {
            text[i] = 'C';
        }
        return text;
    };
    RunAlignments(aState, polyA(length, 89), {polyA(length, 97), polyA(length / 2, 97)}, false);
}

// Long noisy reads as a search meets them, through one TQueryAligner at 80 % (as for reads of
// about 90 % accuracy): a query of range(0) bases against 5,000-base reads, half of them holding
// the query with 15 % errors (mostly indels), half unrelated. With a short query every read is
// the longer sequence of the common-run search.
void BM_LongReadsVsQuery(benchmark::State& aState)
{
    TSequenceMaker maker(7);
    const auto queryLength = static_cast<std::size_t>(aState.range(0));
    const std::string query = maker.Bases(queryLength);
    std::vector<std::string> reads;
    for (int i = 0; i < CandidateCount; ++i) {
        std::string read = i % 2 == 0 ? maker.Mutated(query, 150) : std::string();
        if (read.size() < 5000) {
            const std::size_t flank = (5000 - read.size()) / 2;
            read = maker.Bases(flank) + read + maker.Bases(5000 - read.size() - flank);
        }
        reads.push_back(read);
    }
    const TQueryAligner aligner(query, MinOverlap, 80, MatrixSize);
    TQueryAligner::TScratch scratch;
    std::size_t aligned = 0;
    std::size_t next = 0;
    for (auto _ : aState) {
        TAlignedSequences alignment;
        aligned += aligner.Align(reads[next], false, alignment, scratch) ? 1 : 0;
        next = next + 1 == reads.size() ? 0 : next + 1;
        benchmark::DoNotOptimize(alignment);
    }
    aState.counters["alignments"] =
        benchmark::Counter(static_cast<double>(aState.iterations()), benchmark::Counter::kIsRate);
    aState.counters["made"] =
        static_cast<double>(aligned) / static_cast<double>(aState.iterations());
}

} // namespace

BENCHMARK(BM_Read150SimilarToQuery2000);
BENCHMARK(BM_Read150SimilarToQuery2000Reverse);
BENCHMARK(BM_Read150DissimilarToQuery2000);
BENCHMARK(BM_Seq2000VsSeq2000)->Arg(0)->Arg(20)->Arg(100);
BENCHMARK(BM_Seq2000VsUnrelatedSeq2000);
BENCHMARK(BM_LongReadsVsQuery)->Arg(500)->Arg(2000)->Arg(5000);
BENCHMARK(BM_PolyAVsPolyA)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
