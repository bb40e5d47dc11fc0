#include "query/KV_DBQuery.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VARNELLE_X86 1
#endif

namespace {

constexpr char GapChar = '-';

// Only a to z change.
char UpperCaseLetter(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperCaseLetters(std::string_view aText)
{
    std::string result(aText.size(), '\0');
    std::transform(aText.begin(), aText.end(), result.begin(), UpperCaseLetter);
    return result;
}

// The 4-bit codes of the database sequence, reverse complemented when asked. Characters
// without a complement come out as gaps (code 0) and later count as such.
void DatabaseSequenceToBit4(std::string_view aSequence2, bool aRevCompFlag, std::string& aOut)
{
    aOut.resize(aSequence2.size());
    if (aRevCompFlag) {
        std::transform(aSequence2.rbegin(), aSequence2.rend(), aOut.begin(), [](char c) {
            return static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(
                Bit8CharToComplementaryBit8Char(UpperCaseLetter(c)))]);
        });
    } else {
        std::transform(aSequence2.begin(), aSequence2.end(), aOut.begin(), [](char c) {
            return static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(c)]);
        });
    }
}

std::string UpperCaseDatabaseSequence(std::string_view aSequence2, bool aRevCompFlag)
{
    std::string upperCase = UpperCaseLetters(aSequence2);
    return aRevCompFlag ? Bit8StringToBit8RevCompString(upperCase) : upperCase;
}

// Written as "not at least" so that a not-a-number on either side rejects the pair.
bool ChainAccepted(float aSimilarity, float aMinMatchPercent, const TSequenceDiagonalArray& aChain)
{
    return static_cast<double>(aSimilarity) >= static_cast<double>(aMinMatchPercent) &&
           !aChain.empty();
}

// Inserts aCount gaps behind the first aKeep characters (all of them if there are fewer).
void InsertGaps(std::string& aText, int64_t aKeep, int64_t aCount)
{
    const auto keep = std::clamp<int64_t>(aKeep, 0, static_cast<int64_t>(aText.size()));
    aText.insert(static_cast<std::size_t>(keep), static_cast<std::size_t>(aCount), GapChar);
}

} // namespace

TAlignedSequences AlignAlongDiagonals(std::string_view aSequence1,
                                      std::string_view aSequence2,
                                      const TSequenceDiagonalArray& aDiagonals)
{
    TAlignedSequences result;
    result.AlignedSequence1 = aSequence1;
    result.AlignedSequence2 = aSequence2;
    if (aDiagonals.empty()) {
        return result;
    }
    // Every earlier insertion lies in front of the next diagonal, so the gaps inserted so far
    // shift its start by their count.
    int64_t gapCountSRCSeq = 0;
    int64_t gapCountDESTSeq = 0;
    for (std::size_t i = 0; i + 1 < aDiagonals.size(); ++i) {
        const TSequenceDiagonal& d = aDiagonals[i];
        const TSequenceDiagonal& next = aDiagonals[i + 1];
        const int64_t gaplen = (next.p1 - d.p1) - (next.p2 - d.p2);
        if (gaplen > 0) {
            InsertGaps(result.AlignedSequence2, next.p2 + gapCountDESTSeq - 1, gaplen);
            gapCountDESTSeq += gaplen;
        } else if (gaplen < 0) {
            InsertGaps(result.AlignedSequence1, next.p1 + gapCountSRCSeq - 1, -gaplen);
            gapCountSRCSeq += -gaplen;
        }
    }
    const int64_t delta = aDiagonals.front().p1 - aDiagonals.front().p2;
    if (delta > 0) {
        result.Offset1 = 0;
        result.Offset2 = static_cast<uint32_t>(delta);
    } else {
        result.Offset1 = static_cast<uint32_t>(-delta);
        result.Offset2 = 0;
    }
    return result;
}

bool TKVQuery::MakeAlignment(std::string_view aSequence1,
                             std::string_view aSequence2,
                             bool aRevCompFlag,
                             uint32_t aMinOverlap,
                             float aMinMatchPercent,
                             uint32_t aMatrixSize,
                             TAlignedSequences& AlignedSequences,
                             const TKernelStopCheck& aStop)
{
    // The 4-bit codes do not depend on case, so they come straight from the input; the
    // upper-cased texts are made only for an alignment that is kept.
    const std::string bit4Sequence1 = Bit8StringToBit4String(aSequence1);
    std::string bit4Sequence2;
    DatabaseSequenceToBit4(aSequence2, aRevCompFlag, bit4Sequence2);
    float obtainedPercentSimilarity = 0;
    const TSequenceDiagonalArray diags =
        Bit4DiagonalFinder(bit4Sequence1, bit4Sequence2, aMinOverlap, aMinMatchPercent,
                           static_cast<uint16_t>(aMatrixSize), obtainedPercentSimilarity, aStop);
    if (!ChainAccepted(obtainedPercentSimilarity, aMinMatchPercent, diags)) {
        return false;
    }
    AlignedSequences = AlignAlongDiagonals(
        UpperCaseLetters(aSequence1), UpperCaseDatabaseSequence(aSequence2, aRevCompFlag), diags);
    return true;
}

TAlignmentGaps
GapsAlongDiagonals(uint64_t aLength1, uint64_t aLength2, const TSequenceDiagonalArray& aDiagonals)
{
    // As AlignAlongDiagonals, with each insertion recorded instead of made.
    TAlignmentGaps result;
    if (aDiagonals.empty()) {
        return result;
    }
    int64_t gapCountSRCSeq = 0;
    int64_t gapCountDESTSeq = 0;
    for (std::size_t i = 0; i + 1 < aDiagonals.size(); ++i) {
        const TSequenceDiagonal& d = aDiagonals[i];
        const TSequenceDiagonal& next = aDiagonals[i + 1];
        const int64_t gaplen = (next.p1 - d.p1) - (next.p2 - d.p2);
        if (gaplen > 0) {
            InsertGapRun(result.Gaps2, aLength2, static_cast<uint64_t>(gapCountDESTSeq),
                         next.p2 + gapCountDESTSeq - 1, static_cast<uint32_t>(gaplen));
            gapCountDESTSeq += gaplen;
        } else if (gaplen < 0) {
            InsertGapRun(result.Gaps1, aLength1, static_cast<uint64_t>(gapCountSRCSeq),
                         next.p1 + gapCountSRCSeq - 1, static_cast<uint32_t>(-gaplen));
            gapCountSRCSeq += -gaplen;
        }
    }
    const int64_t delta = aDiagonals.front().p1 - aDiagonals.front().p2;
    if (delta > 0) {
        result.Offset2 = static_cast<uint32_t>(delta);
    } else {
        result.Offset1 = static_cast<uint32_t>(-delta);
    }
    return result;
}

TQueryAligner::TQueryAligner(std::string_view aSequence1,
                             uint32_t aMinOverlap,
                             float aMinMatchPercent,
                             uint32_t aMatrixSize)
    : fUpperCase1(std::make_shared<const std::string>(UpperCaseLetters(aSequence1)))
    , fRevCompBit4()
    , fMinMatchPercent(aMinMatchPercent)
    , fFinder(Bit8StringToBit4String(aSequence1),
              aMinOverlap,
              aMinMatchPercent,
              static_cast<uint16_t>(aMatrixSize))
{
    for (std::size_t c = 0; c < fRevCompBit4.size(); ++c) {
        fRevCompBit4[c] = static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(
            Bit8CharToComplementaryBit8Char(UpperCaseLetter(static_cast<char>(c))))]);
    }
}

bool TQueryAligner::Align(std::string_view aSequence2,
                          bool aRevCompFlag,
                          TAlignedSequences& AlignedSequences,
                          TScratch& aScratch,
                          const TKernelStopCheck& aStop) const
{
    TQueryEntry hit;
    if (!Align(aSequence2, aRevCompFlag, hit, aScratch, aStop)) {
        return false;
    }
    AlignedSequences = {hit.AlignedQuery(), hit.Offset1, hit.AlignedRecord(), hit.Offset2};
    return true;
}

bool TQueryAligner::Align(std::string_view aSequence2,
                          bool aRevCompFlag,
                          TQueryEntry& aHit,
                          TScratch& aScratch,
                          const TKernelStopCheck& aStop) const
{
    // As DatabaseSequenceToBit4, from a table for the reverse complement.
    std::string& bit4Sequence2 = aScratch.Bit4Sequence2;
    const std::size_t length = aSequence2.size();
    bit4Sequence2.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        bit4Sequence2[i] =
            aRevCompFlag
                ? fRevCompBit4[static_cast<uint8_t>(aSequence2[length - 1 - i])]
                : static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(aSequence2[i])]);
    }
    float obtainedPercentSimilarity = 0;
    fFinder.Find(aScratch.Bit4Sequence2, aScratch.Diagonals, obtainedPercentSimilarity,
                 aScratch.Finder, aStop);
    if (!ChainAccepted(obtainedPercentSimilarity, fMinMatchPercent, aScratch.Diagonals)) {
        return false;
    }
    TAlignmentGaps gaps = GapsAlongDiagonals(fUpperCase1->size(), length, aScratch.Diagonals);
    aHit.Query = fUpperCase1;
    aHit.QueryGaps = std::move(gaps.Gaps1);
    aHit.Offset1 = gaps.Offset1;
    aHit.Record = UpperCaseDatabaseSequence(aSequence2, aRevCompFlag);
    aHit.RecordGaps = std::move(gaps.Gaps2);
    aHit.Offset2 = gaps.Offset2;
    return true;
}

namespace {

// GetIdentity over the overlapping columns, aOverlap1 and aOverlap2 holding the characters of
// each string there.
void CountOverlap(std::string_view aOverlap1,
                  std::string_view aOverlap2,
                  uint32_t& aMatches,
                  uint32_t& aMismatches,
                  uint32_t& aGapCount1,
                  uint32_t& aGapCount2,
                  float& aIdentity)
{
    aMatches = 0;
    aMismatches = 0;
    aGapCount1 = 0;
    aGapCount2 = 0;
    aIdentity = 0;
    if (aOverlap1.empty()) {
        return;
    }
    for (std::size_t c = 0; c < aOverlap1.size(); ++c) {
        const char char1 = aOverlap1[c];
        const char char2 = aOverlap2[c];
        if (char1 == char2) {
            ++aMatches;
        } else {
            ++aMismatches;
        }
        if (char1 == GapChar) {
            ++aGapCount1;
        }
        if (char2 == GapChar) {
            ++aGapCount2;
        }
    }
    aIdentity = static_cast<float>(100.0 * static_cast<double>(aMatches) /
                                   static_cast<double>(aOverlap1.size()));
}

} // namespace

void TKVQuery::GetIdentity(const TAlignedSequences& Alignment,
                           uint32_t& aMatches,
                           uint32_t& aMismatches,
                           uint32_t& aGapCount1,
                           uint32_t& aGapCount2,
                           float& aIdentity)
{
    const std::string_view s1 = Alignment.AlignedSequence1;
    const std::string_view s2 = Alignment.AlignedSequence2;
    const uint64_t offset1 = Alignment.Offset1;
    const uint64_t offset2 = Alignment.Offset2;
    const uint64_t startPos = std::max(offset1, offset2) + 1;
    const uint64_t endPos = std::min(offset1 + s1.size(), offset2 + s2.size());
    const uint64_t columns = endPos < startPos ? 0 : endPos - startPos + 1;
    CountOverlap(s1.substr(columns ? startPos - offset1 - 1 : 0, columns),
                 s2.substr(columns ? startPos - offset2 - 1 : 0, columns), aMatches, aMismatches,
                 aGapCount1, aGapCount2, aIdentity);
}

void TKVQuery::GetIdentity(const TQueryEntry& aHit,
                           uint32_t& aMatches,
                           uint32_t& aMismatches,
                           uint32_t& aGapCount1,
                           uint32_t& aGapCount2,
                           float& aIdentity)
{
    const THitOverlap overlap = OverlapOf(aHit);
    CountOverlap(overlap.Query, overlap.Record, aMatches, aMismatches, aGapCount1, aGapCount2,
                 aIdentity);
}

// Why a rejected candidate cannot be a hit.
//
// A hit is an alignment whose overlapping columns (C of them, gap columns included) hold M
// matches (equal characters) and E = C - M other columns, with M >= aMinMatches and
// float(100 M / C) >= aMinMatchPercent = p. Rounding to float moves a value by less than a
// relative 2^-24, so 100 M / C >= p' with p' = p (1 - 1e-5), and E <= M (100 / p' - 1) = M r:
// an alignment with M matches has at most E(M) = floor(M r) errors. Since p > 0, M >= 1.
//
// Only candidates made of A, C, G, T (either case), against a query without "-", are judged. In
// the alignment the aligner reports, such a candidate faces the upper-cased query, and gaps come
// only from the chain ("-" against a letter), so a match column pairs one base of the query with an
// equal base of the candidate, M <= min(query length, candidate length), and the diagonal
// (candidate position minus query position) changes only at gap columns, which are errors. Hence:
// - the E error columns cut the M match columns into at most E + 1 runs of consecutive columns,
//   each a common substring of both sequences; a run of length l holds l - q + 1 common q-grams
//   (a query q-gram equal to a candidate q-gram), so the alignment holds at least
//   M - (E + 1)(q - 1) of them (the q-gram lemma), all at distinct query positions;
// - all of them lie on at most E + 1 neighbouring diagonals.
// So a hit with M matches has at least M - (E(M) + 1)(q - 1) pairs of equal q-grams inside some
// window of E(M) + 1 diagonals. The filter counts, for the candidate in the direction it is
// aligned, every pair (i, j) with equal q-grams at query position i and candidate position j
// (q-grams of the query with other letters never equal one of the candidate), and for a range
// of error counts [e1, e2] finds the most pairs in any window of e2 + 1 diagonals: fewer than
// (fewest M with E(M) >= e1) - (e2 + 1)(q - 1) rules out every alignment with E(M) in the range.
// The candidate is rejected when that holds for every range from E(aMinMatches) to E(min(query
// length, candidate length)). Nothing here depends on how the aligner finds its chain.
//
// The pairs of one alignment also lie close together along the candidate: its C = M + E
// overlapping columns cover at most C candidate positions, so the candidate positions (starts)
// of its pairs differ by at most C - q. Within a range [e1, e2], M is at most the most matches
// with E(M) <= e2 (fewest M with E(M) >= e2 + 1, less one; or min(query length, candidate
// length)), and E <= e2, which bounds C. So for a long candidate the pairs that count for a range
// are only those within that reach of each other, not all pairs along the window of diagonals:
// the filter also counts, for each range, the most pairs within the reach that lie in two
// neighbouring buckets of 2^s >= e2 + 1 diagonals (which hold any window of e2 + 1 diagonals),
// and rules the range out when either this or the plain count falls short.
//
// q is the largest of 3 to 8 for which the default case (E(aMinMatches) errors) needs at least
// 4 pairs and (q - 1) r < 1, so that longer alignments need ever more pairs; otherwise the
// filter passes everything (at low identities a q-gram count proves too little).

namespace {

constexpr uint32_t NoBase = 4;

// A 0, C 1, G 2, T 3 in either case; NoBase for every other character.
constexpr std::array<uint8_t, 256> BaseCodes = [] {
    std::array<uint8_t, 256> codes{};
    codes.fill(NoBase);
    codes['A'] = codes['a'] = 0;
    codes['C'] = codes['c'] = 1;
    codes['G'] = codes['g'] = 2;
    codes['T'] = codes['t'] = 3;
    return codes;
}();

// The code of the complement of each character: 3 - code for A, C, G, T in either case, NoBase for
// every other character.
constexpr std::array<uint8_t, 256> ComplementCodes = [] {
    std::array<uint8_t, 256> codes{};
    for (std::size_t c = 0; c < codes.size(); ++c) {
        codes[c] = BaseCodes[c] == NoBase ? NoBase : static_cast<uint8_t>(3 - BaseCodes[c]);
    }
    return codes;
}();

// std::popcount without a call: the machines the build targets need not have the instruction.
uint32_t BitCount(uint64_t aWord)
{
    aWord -= (aWord >> 1) & 0x5555555555555555;
    aWord = (aWord & 0x3333333333333333) + ((aWord >> 2) & 0x3333333333333333);
    aWord = (aWord + (aWord >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<uint32_t>((aWord * 0x0101010101010101) >> 56);
}

// The last error count of the range of error counts that MayHit judges together from aFirst on:
// one by one up to 16, then a range about an eighth wide, none beyond aLastErrors.
uint32_t LastOfRange(uint32_t aFirst, uint32_t aLastErrors)
{
    return std::min(aLastErrors, aFirst + (aFirst < 16 ? 0 : aFirst / 8));
}

uint32_t MostErrors(uint64_t aMatches, double aErrorsPerMatch)
{
    return static_cast<uint32_t>(std::floor(static_cast<double>(aMatches) * aErrorsPerMatch));
}

#ifdef VARNELLE_X86

// The vector scan of one block of a candidate: the q-grams that start at text positions aFirst to
// aLast - 1 (aLast + q - 1 <= aLength) and that the query holds, by the bit of their code in
// aPresent, written as (end position as aligned, rank of the code among the held codes: aRank of
// its word plus the set bits in front of it) to aOut, in text order; returns their count.
// aAllBases turns false when a character of the q-grams is not one of A, C, G, T (either case).
// aCodes and aGramCodes are scratch for aLast - aFirst + 72 bytes and aLast - aFirst + 16 codes.
//
// Step 1 turns 32 characters at once into base codes by their low four bits (A 1, C 3, G 7, T 4;
// forward codes 0 to 3, or 3 minus them for the reverse complement) and checks each character
// against the one letter its low bits allow, with the case bit cleared: only A, C, G, T and a, c,
// g, t pass. Step 2 makes the codes of 16 q-grams at once as 16-bit lanes from the codes of the 8
// bases from each start, with later bases in lower bits for the forward direction (the q-gram is
// the top 2q bits) and in higher bits for the reverse complement, where the q-gram read backwards
// from its last base is the bottom 2q bits; the bases after the q-gram fall out either way, so the
// padding behind the block never counts. A reverse-complement q-gram that starts at text
// position t ends at position aLength - 1 - t of the sequence as aligned. Step 3 looks up the bit
// of each code.
__attribute__((target("avx2,popcnt"))) std::size_t HeldGramsAvx2(const uint8_t* aText,
                                                                 std::size_t aLength,
                                                                 std::size_t aFirst,
                                                                 std::size_t aLast,
                                                                 uint32_t aGramSize,
                                                                 bool aRevComp,
                                                                 const uint64_t* aPresent,
                                                                 const uint32_t* aRank,
                                                                 uint8_t* aCodes,
                                                                 uint16_t* aGramCodes,
                                                                 uint32_t* aOut,
                                                                 bool& aAllBases)
{
    const std::size_t grams = aLast - aFirst;
    const std::size_t characters = grams + aGramSize - 1;
    // Step 2 reads the codes of up to 16 + 8 + 16 positions behind the last q-gram start.
    const std::size_t coded = grams + 40;
    const __m256i lowBits = _mm256_set1_epi8(0x0F);
    const __m256i caseBit = _mm256_set1_epi8(static_cast<char>(0xDF));
    // Index: the low four bits of the character. X: no base has them.
    constexpr char X = static_cast<char>(0xFF);
    const __m256i letterOf =
        _mm256_setr_epi8(X, 'A', X, 'C', 'T', X, X, 'G', X, X, X, X, X, X, X, X, X, 'A', X, 'C',
                         'T', X, X, 'G', X, X, X, X, X, X, X, X);
    const __m256i codeOf = aRevComp
                               ? _mm256_setr_epi8(0, 3, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                  3, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0)
                               : _mm256_setr_epi8(0, 0, 0, 1, 3, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 1, 3, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0);
    const uint8_t* text = aText + aFirst;
    uint32_t allValid = 0xFFFFFFFF;
    alignas(32) uint8_t tail[32];
    for (std::size_t at = 0; at < coded; at += 32) {
        __m256i chars;
        if (at + 32 <= characters) {
            chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
        } else {
            // Behind the block: A, which passes the check and whose code falls out in step 2.
            std::memset(tail, 'A', sizeof tail);
            if (at < characters) {
                std::memcpy(tail, text + at, characters - at);
            }
            chars = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
        }
        const __m256i low = _mm256_and_si256(chars, lowBits);
        const __m256i valid =
            _mm256_cmpeq_epi8(_mm256_and_si256(chars, caseBit), _mm256_shuffle_epi8(letterOf, low));
        allValid &= static_cast<uint32_t>(_mm256_movemask_epi8(valid));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(aCodes + at),
                            _mm256_shuffle_epi8(codeOf, low));
    }
    aAllBases = aAllBases && allValid == 0xFFFFFFFF;

    const auto gramShift = static_cast<int>(2 * (8 - aGramSize));
    const __m256i gramMask = _mm256_set1_epi16(static_cast<int16_t>((1U << (2 * aGramSize)) - 1));
    for (std::size_t start = 0; start < grams; start += 16) {
        // The codes of the bases from each start on, one vector per distance.
        __m256i code = _mm256_setzero_si256();
        for (std::size_t base = 0; base < 8; ++base) {
            const __m256i bases = _mm256_cvtepu8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(aCodes + start + base)));
            const auto shift = static_cast<int>(aRevComp ? 2 * base : 2 * (7 - base));
            code = _mm256_or_si256(code, _mm256_sll_epi16(bases, _mm_cvtsi32_si128(shift)));
        }
        code = aRevComp ? _mm256_and_si256(code, gramMask)
                        : _mm256_srl_epi16(code, _mm_cvtsi32_si128(gramShift));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(aGramCodes + start), code);
    }
    // The bit of each code, one at a time: written unconditionally and kept by the bit, without a
    // branch. (A gather of the bits is slower than this on some processors.)
    // First the numbers of the held q-grams in the block, then their end positions and ranks.
    std::size_t count = 0;
    for (std::size_t gram = 0; gram < grams; ++gram) {
        const uint32_t code = aGramCodes[gram];
        aOut[count] = static_cast<uint32_t>(gram);
        count += (aPresent[code / 64] >> (code % 64)) & 1;
    }
    const auto firstEnd =
        static_cast<uint32_t>(aRevComp ? aLength - 1 - aFirst : aFirst + aGramSize - 1);
    const uint32_t step = aRevComp ? UINT32_MAX : 1; // -1 or +1 in 32-bit arithmetic
    for (std::size_t h = count; h-- > 0;) {
        const uint32_t gram = aOut[h];
        const uint32_t code = aGramCodes[gram];
        aOut[2 * h] = firstEnd + step * gram;
        aOut[2 * h + 1] = aRank[code / 64] +
                          static_cast<uint32_t>(std::popcount(aPresent[code / 64] &
                                                              ((uint64_t{1} << (code % 64)) - 1)));
    }
    return count;
}

#endif

// The most pairs in two neighbouring buckets of 2^aShift diagonals (bucket b holds diagonals from
// aLowest + b 2^aShift on, at aCounts[b + 1]; aDiagonalCount diagonals from aLowest on). A window
// of at most 2^aShift neighbouring diagonals lies within two neighbouring buckets, so this
// bounds the pairs in any such window. aCounts holds at least the buckets plus 2 entries, all 0,
// and is left so. The work is proportional to the pairs or to the buckets, whichever are fewer:
// with few pairs the most is kept as they are counted (when the last pair of the most filled two
// buckets is counted, both hold their final counts), with many the buckets are scanned.
uint32_t MostInNeighbouringBuckets(const std::vector<int32_t>& aDiagonals,
                                   int64_t aLowest,
                                   std::size_t aDiagonalCount,
                                   uint32_t aShift,
                                   std::vector<uint32_t>& aCounts)
{
    const std::size_t entries = ((aDiagonalCount - 1) >> aShift) + 3;
    uint32_t most = 0;
    if (entries < 2 * aDiagonals.size()) {
        for (const int32_t diagonal : aDiagonals) {
            ++aCounts[static_cast<std::size_t>((diagonal - aLowest) >> aShift) + 1];
        }
        for (std::size_t b = 0; b + 1 < entries; ++b) {
            most = std::max(most, aCounts[b] + aCounts[b + 1]);
        }
        std::fill_n(aCounts.begin(), entries, 0);
        return most;
    }
    for (const int32_t diagonal : aDiagonals) {
        const auto b = static_cast<std::size_t>((diagonal - aLowest) >> aShift) + 1;
        const uint32_t count = ++aCounts[b];
        most = std::max(most, count + std::max(aCounts[b - 1], aCounts[b + 1]));
    }
    for (const int32_t diagonal : aDiagonals) {
        aCounts[static_cast<std::size_t>((diagonal - aLowest) >> aShift) + 1] = 0;
    }
    return most;
}

// The most pairs that lie both within aReach of each other in candidate positions (the largest
// start minus the smallest at most aReach) and in two neighbouring buckets of 2^aShift diagonals
// (as MostInNeighbouringBuckets puts them, with aCounts as there). aStarts[p] is the candidate
// position of pair p, whose diagonal is aDiagonals[p]; the pairs come in ascending or
// descending order of positions, or the bound is the number of pairs. A sliding window over the
// positions: every set of pairs within aReach lies in the window that ends at its last pair.
std::size_t MostInLocalBuckets(const std::vector<int32_t>& aDiagonals,
                               const std::vector<uint32_t>& aStarts,
                               uint64_t aReach,
                               int64_t aLowest,
                               uint32_t aShift,
                               std::vector<uint32_t>& aCounts)
{
    const std::size_t pairs = aDiagonals.size();
    if (pairs < 2 || aStarts.size() != pairs) {
        return pairs;
    }
    const bool ascending = aStarts.front() <= aStarts.back();
    for (std::size_t p = 1; p < pairs; ++p) {
        if (ascending ? aStarts[p] < aStarts[p - 1] : aStarts[p] > aStarts[p - 1]) {
            return pairs;
        }
    }
    const auto bucketOf = [aLowest, aShift](int32_t aDiagonal) {
        return static_cast<std::size_t>((aDiagonal - aLowest) >> aShift) + 1;
    };
    uint32_t most = 0;
    std::size_t low = 0;
    for (std::size_t high = 0; high < pairs; ++high) {
        const uint64_t start = aStarts[high];
        while ((ascending ? start - aStarts[low] : aStarts[low] - start) > aReach) {
            --aCounts[bucketOf(aDiagonals[low])];
            ++low;
        }
        const std::size_t b = bucketOf(aDiagonals[high]);
        const uint32_t count = ++aCounts[b];
        most = std::max(most, count + std::max(aCounts[b - 1], aCounts[b + 1]));
    }
    for (; low < pairs; ++low) {
        --aCounts[bucketOf(aDiagonals[low])];
    }
    return most;
}

// The most of the sorted aDiagonals that lie in any window of aWidth neighbouring diagonals.
std::size_t MostInWindow(const std::vector<int32_t>& aDiagonals, uint32_t aWidth)
{
    std::size_t most = 0;
    std::size_t low = 0;
    for (std::size_t high = 0; high < aDiagonals.size(); ++high) {
        while (static_cast<int64_t>(aDiagonals[high]) - aDiagonals[low] >=
               static_cast<int64_t>(aWidth)) {
            ++low;
        }
        most = std::max(most, high - low + 1);
    }
    return most;
}

} // namespace

TCandidateFilter::TCandidateFilter(std::string_view aSequence1,
                                   uint32_t aMinMatches,
                                   float aMinMatchPercent,
                                   TScan aScan)
    : fLength1(static_cast<uint32_t>(aSequence1.size()))
    , fMinMatches(std::max<uint32_t>(aMinMatches, 1))
{
    const double percent = aMinMatchPercent;
    // A "-" of the query could face a gap of the candidate and count as a match.
    if (!(percent > 0) || !std::isfinite(percent) || aSequence1.size() > UINT32_MAX / 2 ||
        aSequence1.find('-') != std::string_view::npos) {
        return;
    }
    fErrorsPerMatch = std::max(0.0, 100.0 / (percent * (1 - 1e-5)) - 1);
    if (fMinMatches > fLength1 || !(2 * fErrorsPerMatch < 1)) {
        return;
    }
    // E(M) grows with M, so the fewest matches of each error count come in one ascending pass.
    fMinMatchesOf.assign(std::size_t{MostErrors(fLength1, fErrorsPerMatch)} + 1, fMinMatches);
    for (uint32_t matches = fMinMatches + 1; matches <= fLength1; ++matches) {
        const uint32_t errors = MostErrors(matches, fErrorsPerMatch);
        for (uint32_t e = MostErrors(matches - 1, fErrorsPerMatch) + 1; e <= errors; ++e) {
            fMinMatchesOf[e] = matches;
        }
    }
    const uint32_t firstErrors = MostErrors(fMinMatches, fErrorsPerMatch);
    for (uint32_t q = 8; q >= 3 && fGramSize == 0; --q) {
        fGramSize = q;
        if (!((q - 1) * fErrorsPerMatch < 1) || RequiredGrams(firstErrors, firstErrors) < 4 ||
            fLength1 < q) {
            fGramSize = 0;
        }
    }
    if (fGramSize == 0) {
        return;
    }
    // The fewest pairs that any range of MayHit asks for, for each error count of its last range.
    // The ranges do not depend on the last error count, except that the range holding it ends
    // there; so one pass over the ranges and a running minimum of the whole ones serve all.
    fLeastRequired.assign(fMinMatchesOf.size(), 0);
    int64_t leastOfWholeRanges = INT64_MAX;
    uint32_t rangeFirst = firstErrors;
    for (uint32_t lastErrors = firstErrors; lastErrors < fMinMatchesOf.size(); ++lastErrors) {
        if (lastErrors > LastOfRange(rangeFirst, UINT32_MAX)) {
            const uint32_t rangeLast = lastErrors - 1;
            leastOfWholeRanges = std::min(leastOfWholeRanges, RequiredGrams(rangeFirst, rangeLast));
            rangeFirst = lastErrors;
        }
        fLeastRequired[lastErrors] =
            std::min(leastOfWholeRanges, RequiredGrams(rangeFirst, lastErrors));
    }
    const uint32_t q = fGramSize;
    const uint32_t mask = (uint32_t{1} << (2 * q)) - 1;
    fStart.assign(std::size_t{mask} + 2, 0);
    std::vector<uint32_t> codes(fLength1, UINT32_MAX);
    uint32_t code = 0;
    uint32_t valid = 0;
    for (uint32_t i = 0; i < fLength1; ++i) {
        const uint32_t base = BaseCodes[static_cast<uint8_t>(aSequence1[i])];
        valid = base == NoBase ? 0 : valid + 1;
        code = ((code << 2) | (base & 3)) & mask;
        if (valid >= q) {
            codes[i + 1 - q] = code;
            ++fStart[code + 1];
        }
    }
    for (std::size_t c = 1; c < fStart.size(); ++c) {
        fStart[c] += fStart[c - 1];
    }
    fPositions.resize(fStart.back());
    std::vector<uint32_t> fill(fStart.begin(), fStart.end() - 1);
    for (uint32_t i = 0; i < fLength1; ++i) {
        if (codes[i] != UINT32_MAX) {
            fPositions[fill[codes[i]]++] = i;
        }
    }
    // Only the codes the query holds keep their start, found by their rank among the set bits.
    fPresent.assign(fStart.size() / 64 + 1, 0);
    fRank.assign(fPresent.size(), 0);
    std::vector<uint32_t> starts;
    for (std::size_t c = 0; c + 1 < fStart.size(); ++c) {
        if (c % 64 == 0) {
            fRank[c / 64] = static_cast<uint32_t>(starts.size());
        }
        if (fStart[c + 1] > fStart[c]) {
            fPresent[c / 64] |= uint64_t{1} << (c % 64);
            starts.push_back(fStart[c]);
        }
    }
    starts.push_back(fStart.back());
    fStart = std::move(starts);
#ifdef VARNELLE_X86
    fVectorScan = aScan == TScan::Fastest && __builtin_cpu_supports("avx2");
#else
    (void)aScan;
#endif
}

int64_t TCandidateFilter::RequiredGrams(uint32_t aMinErrors, uint32_t aMaxErrors) const
{
    if (aMinErrors >= fMinMatchesOf.size()) {
        return 0;
    }
    return static_cast<int64_t>(fMinMatchesOf[aMinErrors]) -
           (static_cast<int64_t>(aMaxErrors) + 1) * (static_cast<int64_t>(fGramSize) - 1);
}

template <bool RevComp>
bool TCandidateFilter::CollectPairs(std::string_view aSequence2,
                                    std::size_t aBudget,
                                    TScratch& aScratch) const
{
    const uint32_t q = fGramSize;
    const uint32_t mask = (uint32_t{1} << (2 * q)) - 1;
    const std::size_t length2 = aSequence2.size();
    if (length2 < q) {
        return std::none_of(aSequence2.begin(), aSequence2.end(),
                            [](char c) { return BaseCodes[static_cast<uint8_t>(c)] == NoBase; });
    }
    const auto* text = reinterpret_cast<const uint8_t*>(aSequence2.data());
    const uint64_t* present = fPresent.data();
    // The codes of the bases as aligned, from the end for the reverse complement. Other
    // characters mark seen, and the q-grams they fall in count as if they held an A (the
    // candidate is passed anyway).
    const auto baseAt = [text, length2](std::size_t aJ) -> uint32_t {
        return RevComp ? ComplementCodes[text[length2 - 1 - aJ]] : BaseCodes[text[aJ]];
    };
    uint32_t seen = 0;
    uint32_t code = 0;
    for (std::size_t j = 0; j + 1 < q; ++j) {
        const uint32_t base = baseAt(j);
        seen |= base;
        code = (code << 2) | (base & 3);
    }
    // Block by block, first the q-grams that the query holds, by their end position and code,
    // written unconditionally and kept by the bit of their code (no branch per base), then their
    // pairs.
    constexpr std::size_t BlockGrams = 4096;
    std::vector<uint32_t>& held = aScratch.Held;
    held.resize(2 * BlockGrams);
    uint32_t* out = held.data();
    for (std::size_t block = q - 1; block < length2; block += BlockGrams) {
        const std::size_t blockEnd = std::min(length2, block + BlockGrams);
        std::size_t count = 0;
        for (std::size_t j = block; j < blockEnd; ++j) {
            const uint32_t base = baseAt(j);
            seen |= base;
            code = ((code << 2) | (base & 3)) & mask;
            out[2 * count] = static_cast<uint32_t>(j);
            out[2 * count + 1] = code;
            count += (present[code / 64] >> (code % 64)) & 1;
        }
        for (std::size_t h = 0; h < count; ++h) {
            const uint32_t heldCode = out[2 * h + 1];
            out[2 * h + 1] =
                fRank[heldCode / 64] +
                BitCount(present[heldCode / 64] & ((uint64_t{1} << (heldCode % 64)) - 1));
        }
        if ((seen & NoBase) != 0 || !AddPairs(out, count, aBudget, aScratch)) {
            return false;
        }
    }
    return true;
}

bool TCandidateFilter::CollectPairsVector(std::string_view aSequence2,
                                          bool aRevComp,
                                          std::size_t aBudget,
                                          TScratch& aScratch) const
{
#ifdef VARNELLE_X86
    const uint32_t q = fGramSize;
    const std::size_t length2 = aSequence2.size();
    const auto* text = reinterpret_cast<const uint8_t*>(aSequence2.data());
    constexpr std::size_t BlockGrams = 4096;
    aScratch.Held.resize(2 * BlockGrams);
    aScratch.Codes.resize(BlockGrams + 72);
    aScratch.GramCodes.resize(BlockGrams + 16);
    const std::size_t grams = length2 - q + 1;
    bool allBases = true;
    for (std::size_t block = 0; block < grams; block += BlockGrams) {
        const std::size_t blockEnd = std::min(grams, block + BlockGrams);
        const std::size_t count = HeldGramsAvx2(
            text, length2, block, blockEnd, q, aRevComp, fPresent.data(), fRank.data(),
            aScratch.Codes.data(), aScratch.GramCodes.data(), aScratch.Held.data(), allBases);
        if (!allBases || !AddPairs(aScratch.Held.data(), count, aBudget, aScratch)) {
            return false;
        }
    }
    return true;
#else
    return aRevComp ? CollectPairs<true>(aSequence2, aBudget, aScratch)
                    : CollectPairs<false>(aSequence2, aBudget, aScratch);
#endif
}

bool TCandidateFilter::AddPairs(const uint32_t* aHeld,
                                std::size_t aCount,
                                std::size_t aBudget,
                                TScratch& aScratch) const
{
    const uint32_t q = fGramSize;
    std::vector<int32_t>& diagonals = aScratch.Diagonals;
    std::vector<uint32_t>& starts = aScratch.Starts;
    for (std::size_t h = 0; h < aCount; ++h) {
        const uint32_t rank = aHeld[2 * h + 1];
        const auto start = static_cast<int32_t>(aHeld[2 * h] + 1 - q);
        for (uint32_t k = fStart[rank]; k < fStart[rank + 1]; ++k) {
            diagonals.push_back(start - static_cast<int32_t>(fPositions[k]));
            starts.push_back(static_cast<uint32_t>(start));
        }
        if (diagonals.size() > aBudget) {
            return false;
        }
    }
    return true;
}

bool TCandidateFilter::MayHit(std::string_view aSequence2,
                              bool aRevCompFlag,
                              TScratch& aScratch) const
{
    if (fGramSize == 0) {
        return true;
    }
    const uint32_t q = fGramSize;
    const std::size_t length2 = aSequence2.size();
    if (length2 > UINT32_MAX / 2) {
        return true;
    }
    const uint64_t mostMatches = std::min<uint64_t>(fLength1, length2);
    // Counting costs about as much per pair as the aligner per base, so a candidate that would
    // give many pairs (short q-grams against a long query, low complexity) goes to the aligner
    // without.
    const std::size_t budget = 4 * length2 + 256;
    const std::size_t gramCount = length2 >= q ? length2 - q + 1 : 0;
    if (static_cast<double>(gramCount) * static_cast<double>(fPositions.size()) /
            static_cast<double>(uint64_t{1} << (2 * q)) >
        static_cast<double>(budget) / 2) {
        return true;
    }
    // The pairs, from the q-gram codes of the candidate as it is aligned.
    std::vector<int32_t>& diagonals = aScratch.Diagonals;
    diagonals.clear();
    aScratch.Starts.clear();
    // The vector scan appends the pairs in another order; what follows depends only on which
    // pairs there are.
    const bool collected = fVectorScan && length2 >= q
                               ? CollectPairsVector(aSequence2, aRevCompFlag, budget, aScratch)
                           : aRevCompFlag ? CollectPairs<true>(aSequence2, budget, aScratch)
                                          : CollectPairs<false>(aSequence2, budget, aScratch);
    if (!collected) {
        return true;
    }
    if (mostMatches < fMinMatches) {
        return false;
    }
    const uint32_t firstErrors = MostErrors(fMinMatches, fErrorsPerMatch);
    const uint32_t lastErrors = MostErrors(mostMatches, fErrorsPerMatch);
    if (static_cast<int64_t>(diagonals.size()) < fLeastRequired[lastErrors]) {
        return false; // no window holds more than all pairs
    }
    // Each range is ruled out by the cheapest of three bounds that does it, or passes:
    // - the most pairs in two neighbouring buckets of 2^s >= e2 + 1 diagonals, which hold any
    //   window of e2 + 1 diagonals;
    // - the same counted only over pairs whose candidate positions lie within the stretch that
    //   an alignment of the range covers (see the argument above);
    // - the exact most in a window of e2 + 1 diagonals, from the sorted diagonals.
    // The first bounds the third, so the decision is that of the second and third alone.
    const int64_t lowest = 1 - static_cast<int64_t>(fLength1);
    const std::size_t diagonalCount = fLength1 + length2 - 1;
    // Buckets at least 2^s >= e2 + 1 diagonals wide, and wide enough that a very long candidate
    // needs no more than 2^20 of them: a wider bucket bounds a window no less.
    const auto firstShift = std::max(static_cast<uint32_t>(std::bit_width(firstErrors)),
                                     static_cast<uint32_t>(std::bit_width(diagonalCount >> 20)));
    const auto shiftFor = [firstShift](uint32_t aErrors) {
        return std::max(firstShift, static_cast<uint32_t>(std::bit_width(aErrors)));
    };
    std::vector<uint32_t>& counts = aScratch.Buckets;
    if (counts.size() < ((diagonalCount - 1) >> firstShift) + 3) {
        counts.assign(((diagonalCount - 1) >> firstShift) + 3, 0);
    }
    // First the widest buckets against the fewest pairs of any range: this alone rules out most
    // short candidates.
    if (static_cast<int64_t>(MostInNeighbouringBuckets(diagonals, lowest, diagonalCount,
                                                       shiftFor(lastErrors), counts)) <
        fLeastRequired[lastErrors]) {
        return false;
    }
    uint32_t bucketShift = firstShift;
    uint32_t bucketMost =
        MostInNeighbouringBuckets(diagonals, lowest, diagonalCount, bucketShift, counts);
    std::vector<int32_t>& sortedDiagonals = aScratch.SortedDiagonals;
    bool sorted = false;
    uint64_t countedWidth = 0;
    uint64_t countedMost = 0;
    for (uint32_t e1 = firstErrors; e1 <= lastErrors;) {
        const uint32_t e2 = LastOfRange(e1, lastErrors);
        const int64_t required = RequiredGrams(e1, e2);
        if (required <= 0) {
            return true;
        }
        const uint64_t width = uint64_t{e2} + 1;
        e1 = e2 + 1;
        if ((uint64_t{1} << bucketShift) < width) {
            bucketShift = shiftFor(e2);
            bucketMost =
                MostInNeighbouringBuckets(diagonals, lowest, diagonalCount, bucketShift, counts);
        }
        if (static_cast<int64_t>(bucketMost) < required) {
            continue;
        }
        const uint64_t mostMatchesOfRange =
            e2 + 1 < fMinMatchesOf.size()
                ? std::min<uint64_t>(mostMatches, fMinMatchesOf[e2 + 1] - 1)
                : mostMatches;
        const uint64_t reach = mostMatchesOfRange + e2 - q;
        if (reach + 1 < length2 &&
            static_cast<int64_t>(MostInLocalBuckets(diagonals, aScratch.Starts, reach, lowest,
                                                    shiftFor(e2), counts)) < required) {
            continue;
        }
        uint64_t most = diagonals.size();
        if (countedWidth > 0) {
            most = std::min(most, countedMost * ((width + countedWidth - 1) / countedWidth));
        }
        if (static_cast<int64_t>(most) < required) {
            continue;
        }
        if (!sorted) {
            sortedDiagonals.assign(diagonals.begin(), diagonals.end());
            std::sort(sortedDiagonals.begin(), sortedDiagonals.end());
            sorted = true;
        }
        countedMost = MostInWindow(sortedDiagonals, static_cast<uint32_t>(width));
        countedWidth = width;
        if (static_cast<int64_t>(countedMost) >= required) {
            return true;
        }
    }
    return false;
}
