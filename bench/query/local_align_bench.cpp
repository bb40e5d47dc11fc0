// Which library serves the banded realignment of the local mode best: SeqAn's banded local
// alignment (what KV_LocalAlign uses), parasail's striped Smith-Waterman with traceback and SSW,
// the latter two on the part of the query that the band spans (neither offers a banded local
// alignment). Same scores for all: +1, -2, gap open 3 (first column), extend 1.
//
// Cases: a 150-base read with a 7-base deletion near its end against a 1,000-base query; two
// noisy 4,000-base copies of one sequence (12 % errors each: substitutions, insertions and
// deletions in the ratio 40:30:30). Prints, per library and case, the microseconds per alignment
// (median of 5 rounds) and the gap runs in the result (the deletion case should have one).
//
// Usage: local_align_bench [ROUNDS_PER_CASE]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <parasail.h>
#include <random>
#include <seqan/align.h>
#include <ssw.h>
#include <string>
#include <vector>

namespace {

std::mt19937 Random(7);

std::string RandomBases(std::size_t aLength)
{
    std::string bases(aLength, 'A');
    for (char& base : bases) {
        base = "ACGT"[Random() % 4];
    }
    return bases;
}

std::string Noisy(const std::string& aBases, double aErrorRate)
{
    std::uniform_real_distribution<double> uniform(0, 1);
    std::string out;
    for (char base : aBases) {
        const double r = uniform(Random);
        if (r < aErrorRate * 0.4) {
            out += "ACGT"[(std::string("ACGT").find(base) + 1 + Random() % 3) % 4];
        } else if (r < aErrorRate * 0.7) {
            out += base;
            out += "ACGT"[Random() % 4];
        } else if (r >= aErrorRate) {
            out += base;
        }
    }
    return out;
}

struct TCase
{
    const char* Name;
    std::string Query; // the part of the query that the band spans, for parasail and SSW
    std::string Read;
    int Lower = 0; // band diagonals (query position minus read position) for SeqAn
    int Upper = 0;
};

int SeqAnGaps(const TCase& aCase)
{
    seqan::CharString query(aCase.Query);
    seqan::CharString read(aCase.Read);
    seqan::Align<seqan::CharString> alignment;
    seqan::resize(seqan::rows(alignment), 2);
    seqan::assignSource(seqan::row(alignment, 0), query);
    seqan::assignSource(seqan::row(alignment, 1), read);
    seqan::localAlignment(alignment, seqan::Score<int, seqan::Simple>(1, -2, -1, -3), aCase.Lower,
                          aCase.Upper);
    int runs = 0;
    for (int r = 0; r < 2; ++r) {
        bool inGap = false;
        auto& row = seqan::row(alignment, r);
        for (auto it = seqan::begin(row); it != seqan::end(row); ++it) {
            runs += seqan::isGap(it) && !inGap ? 1 : 0;
            inGap = seqan::isGap(it);
        }
    }
    return runs;
}

int ParasailGaps(const TCase& aCase, const parasail_matrix_t* aMatrix)
{
    parasail_result_t* result = parasail_sw_trace_striped_16(
        aCase.Read.data(), static_cast<int>(aCase.Read.size()), aCase.Query.data(),
        static_cast<int>(aCase.Query.size()), 3, 1, aMatrix);
    parasail_cigar_t* cigar = parasail_result_get_cigar(
        result, aCase.Read.data(), static_cast<int>(aCase.Read.size()), aCase.Query.data(),
        static_cast<int>(aCase.Query.size()), aMatrix);
    int runs = 0;
    for (int i = 0; i < cigar->len; ++i) {
        const char op = parasail_cigar_decode_op(cigar->seq[i]);
        runs += op == 'I' || op == 'D' ? 1 : 0;
    }
    parasail_cigar_free(cigar);
    parasail_result_free(result);
    return runs;
}

std::vector<int8_t> SswCodes(const std::string& aBases)
{
    std::vector<int8_t> codes(aBases.size());
    std::transform(aBases.begin(), aBases.end(), codes.begin(),
                   [](char c) { return static_cast<int8_t>(std::string("ACGT").find(c)); });
    return codes;
}

int SswGaps(const TCase& aCase, const int8_t* aMatrix)
{
    const std::vector<int8_t> read = SswCodes(aCase.Read);
    const std::vector<int8_t> query = SswCodes(aCase.Query);
    s_profile* profile = ssw_init(read.data(), static_cast<int32_t>(read.size()), aMatrix, 4, 2);
    // SSW's gap of n columns costs open + (n - 1) extend, as here.
    s_align* result = ssw_align(profile, query.data(), static_cast<int32_t>(query.size()), 3, 1, 1,
                                0, 0, std::max<int32_t>(15, static_cast<int32_t>(read.size() / 2)));
    int runs = 0;
    for (int32_t i = 0; i < result->cigarLen; ++i) {
        const char op = cigar_int_to_op(result->cigar[i]);
        runs += op == 'I' || op == 'D' ? 1 : 0;
    }
    align_destroy(result);
    init_destroy(profile);
    return runs;
}

double MicrosecondsPer(const std::function<int()>& aRun, int aRounds, int& aGaps)
{
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < aRounds; ++i) {
            aGaps = aRun();
        }
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count() /
            aRounds);
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    std::vector<TCase> cases;
    {
        const std::string query = RandomBases(1000);
        // Read = query 400-509 and 517-556: a 7-base deletion 40 bases before the read's end.
        TCase deletion{"150-base read, 7-base deletion", query.substr(384, 150 + 7 + 32),
                       query.substr(400, 110) + query.substr(517, 40), 0, 0};
        // The band of the chain (diagonal 16 in the cut-out part, then 23) widened by 16.
        deletion.Lower = 0;
        deletion.Upper = 39;
        cases.push_back(deletion);
    }
    {
        const std::string genome = RandomBases(4000);
        TCase noisy{"4,000-base noisy read pair", Noisy(genome, 0.12), Noisy(genome, 0.12), 0, 0};
        // The drift of two such reads stays within about 100 diagonals; 16 + 1 % on each side.
        noisy.Lower = -156;
        noisy.Upper = 156;
        cases.push_back(noisy);
    }
    parasail_matrix_t* matrix = parasail_matrix_create("ACGT", 1, -2);
    int8_t sswMatrix[16];
    for (int i = 0; i < 16; ++i) {
        sswMatrix[i] = i / 4 == i % 4 ? 1 : -2;
    }
    std::printf("| case | library | µs per alignment | gap runs |\n|---|---|---|---|\n");
    for (const TCase& c : cases) {
        const int n =
            std::string(c.Name).find("noisy") != std::string::npos ? rounds / 20 + 1 : rounds;
        int gaps = 0;
        double us = MicrosecondsPer([&] { return SeqAnGaps(c); }, n, gaps);
        std::printf("| %s | SeqAn banded local | %.1f | %d |\n", c.Name, us, gaps);
        us = MicrosecondsPer([&] { return ParasailGaps(c, matrix); }, n, gaps);
        std::printf("| %s | parasail sw_trace_striped_16 | %.1f | %d |\n", c.Name, us, gaps);
        us = MicrosecondsPer([&] { return SswGaps(c, sswMatrix); }, n, gaps);
        std::printf("| %s | SSW | %.1f | %d |\n", c.Name, us, gaps);
    }
    parasail_matrix_free(matrix);
    return 0;
}
