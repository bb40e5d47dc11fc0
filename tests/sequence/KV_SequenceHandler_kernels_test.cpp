/*
 * Checks the Bit4 sequence kernels against hand-traced examples, against properties every result
 * must have, and against slow wide-character twins on seeded random strings. The kernels under
 * test are Bit4GlobalGetLCS, Bit4DiagonalFinder, Bit4GetLocalDiagonals, the 8-lane window pick and
 * TQueryDiagonalFinder. The twins rebuild each kernel step by step: framed strings and exact
 * search for the global run, a full matrix per window for the local walk, and a main run with one
 * walk before it and one after it for the chain. TRandomBit4 draws codes, sequences and mutated
 * copies from a fixed seed, so a failing case number names the same inputs on a rerun. The
 * TQueryDiagonalFinder tests build one finder per query and share one scratch across candidates.
 * They accept a differing similarity only where the finder gave up on a chain that the plain
 * finder drops anyway.
 */
#include "sequence/KV_SequenceHandler.h"
#include "sequence/KV_WindowWalk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

// Readable failure messages for chains.
void PrintTo(const TSequenceDiagonal& aDiag, std::ostream* aOut)
{
    *aOut << "(" << aDiag.p1 << ", " << aDiag.p2 << ", " << aDiag.l << ")";
}

namespace {

// The value both positions take when no run is found: TwinGlobalLCS returns its zero marker minus
// one, which wraps to the largest uint32_t.
constexpr uint32_t NoPosition = 4294967295U;

// Turns letter text into the Bit4 codes that every kernel takes, so expected cases can be written
// as letters.
std::string Bit4(const std::string& aLetters)
{
    return Bit8StringToBit4String(aLetters);
}

// A run as Bit4GlobalGetLCS reports it: the 1-based start in each sequence and the length. The
// cases expect both starts at NoPosition and a length of 0 when nothing matches.
struct TRun
{
    uint32_t Pos1;
    uint32_t Pos2;
    uint32_t Length;

    // The defaulted comparison lets EXPECT_EQ compare whole runs, and operator<< below prints them
    // on failure.
    bool operator==(const TRun&) const = default;
};

std::ostream& operator<<(std::ostream& aOut, const TRun& aRun)
{
    return aOut << "(" << aRun.Pos1 << ", " << aRun.Pos2 << ", " << aRun.Length << ")";
}

// Wraps the out-parameter call so a case compares one value. With aAllowNs left at false, N never
// seeds a run.
TRun GlobalLCS(const std::string& aSeq1,
               const std::string& aSeq2,
               bool aLeftToRight,
               bool aAllowNs = false)
{
    TRun run{};
    Bit4GlobalGetLCS(aSeq1, aSeq2, run.Pos1, run.Pos2, run.Length, aLeftToRight, aAllowNs);
    return run;
}

// Builds an expected chain from a brace list, as in Chain({{1, 1, 13}, {15, 15, 8}}).
TSequenceDiagonalArray Chain(std::initializer_list<TSequenceDiagonal> aDiagonals)
{
    return TSequenceDiagonalArray(aDiagonals);
}

// ---------------------------------------------------------------------------------------------
// Slow twins: the kernels written out step by step on strings of 16-bit characters, with the
// frame and pad characters U+0010 and U+0020, the N mask U+20AC, a fresh matrix of
// (M + 1) x (M + 1) cells and a full rescan for every score. They check that the byte strings
// and the shortcuts of the real kernels change no result.

using TWide = std::u16string;

// The frame and pad characters share no low-byte bit with each other or with any code from 0 to
// 15, so WideMatch stops every run at them. Because the two differ, a probe that reaches the
// shorter sequence's frame is never found in the longer one.
constexpr char16_t WideEnd1 = u'\u0010';
constexpr char16_t WideEnd2 = u'\u0020';
// Its low byte is the 0xAC used for the masked N in FoundRunMatchesAndCannotBeExtended, so
// WideMatch extends across it like that byte. Its high byte means exact search never finds it in a
// widened byte string, so it never seeds a run.
constexpr char16_t WideMaskedN = u'\u20AC';

TWide Widen(const std::string& aBit4)
{
    // Each byte becomes one 16-bit character, and Bit4 codes 0 to 15 keep their values.
    return TWide(aBit4.begin(), aBit4.end());
}

bool WideMatch(char16_t a, char16_t b)
{
    // Two characters match when their low bytes share a bit. For example, 15 matches every code
    // except 0, and 0 matches nothing, not even itself.
    return ((a & 0xFF) & (b & 0xFF)) != 0;
}

// 1-based access.
char16_t At(const TWide& aText, int64_t aPos)
{
    // These checks turn a twin that walks off its frames or pads into a reported test failure.
    EXPECT_GE(aPos, 1);
    EXPECT_LE(aPos, static_cast<int64_t>(aText.size()));
    return aText[static_cast<std::size_t>(aPos - 1)];
}

// Slow twin of Bit4GlobalGetLCS. Probes of the shorter sequence are looked up by exact search in
// the longer one, each hit is extended both ways with WideMatch, and the last of the longest runs
// wins.
TRun TwinGlobalLCS(const std::string& aSeq1,
                   const std::string& aSeq2,
                   bool aLeftToRight,
                   bool aAllowNs)
{
    TWide seq1 = Widen(aSeq1);
    TWide seq2 = Widen(aSeq2);
    // Starting best at 1 keeps the first hit of any length, since l >= best, and makes the loop
    // bound below stop before the final frame.
    uint32_t best = 1;
    // At equal lengths swapping is false, so aSeq1 counts as the longer sequence. The positions
    // are swapped back at the end, so results always follow the input order.
    const bool swapping = seq1.size() < seq2.size();
    // Frames on both ends let extension and probes read one character past each end without
    // leaving the strings.
    TWide longerSeq = WideEnd1 + (swapping ? seq2 : seq1) + WideEnd1;
    TWide shorterSeq = WideEnd2 + (swapping ? seq1 : seq2) + WideEnd2;
    // Reversing both framed strings lets the same forward scan search from the far end; positions
    // are mapped back after the loop.
    if (!aLeftToRight) {
        std::reverse(longerSeq.begin(), longerSeq.end());
        std::reverse(shorterSeq.begin(), shorterSeq.end());
    }
    // Only the shorter sequence's N is masked, so which sequence counts as shorter changes the
    // result.
    if (!aAllowNs) {
        std::replace(shorterSeq.begin(), shorterSeq.end(), char16_t{15}, WideMaskedN);
    }
    // stepSize and patternLength grow only after a hit. A pattern length of L gives a step of 2L /
    // 3, so after successive hits the probe lengths 2, 3, 4 and 5 advance by 1, 2, 2 and 3
    // positions.
    uint32_t stepSize = 1;
    uint32_t patternLength = 1;
    uint32_t pos1 = 0;
    uint32_t pos2 = 0;
    // Framed 1-based position 2 is the first real character of the shorter sequence, because
    // position 1 holds its frame.
    uint32_t posInShorterSeq = 2;
    do {
        TWide textToFind;
        // A probe past the end stays empty and counts as a miss. Near the end substr gives a short
        // probe that ends in the frame, and exact search cannot find it.
        if (posInShorterSeq <= shorterSeq.size()) {
            textToFind = shorterSeq.substr(posInShorterSeq - 1, patternLength);
        }
        uint32_t posInLongerSeq = 0;
        if (!textToFind.empty()) {
            const auto found = longerSeq.find(textToFind);
            // find gives a 0-based index, so adding 1 makes it 1-based and leaves 0 to mean no
            // hit. A hit never lands on position 1, which holds the frame.
            posInLongerSeq = found == TWide::npos ? 0 : static_cast<uint32_t>(found + 1);
        }
        if (posInLongerSeq != 0) {
            uint32_t l = patternLength;
            // Forward extension starts after the probe, and the frames make sure a mismatch comes
            // before the string ends.
            while (
                WideMatch(At(longerSeq, posInLongerSeq + l), At(shorterSeq, posInShorterSeq + l))) {
                ++l;
            }
            // Backward extension moves both starts, so a probe that hit inside a run still reports
            // the run's first position. The frames at position 1 keep the starts above zero.
            while (
                WideMatch(At(longerSeq, posInLongerSeq - 1), At(shorterSeq, posInShorterSeq - 1))) {
                --posInLongerSeq;
                --posInShorterSeq;
                ++l;
            }
            // Using >= lets a later run of equal length replace an earlier one, as
            // NsSeedOnlyWhenAllowed expects.
            if (l >= best) {
                best = l;
                pos1 = posInLongerSeq;
                pos2 = posInShorterSeq;
            }
            // Only hits lengthen the probe and widen the step, so a long shared run is crossed in
            // growing strides while misses advance by the last step.
            ++patternLength;
            stepSize = (2 * patternLength) / 3;
        }
        // The loop continues while the probe start is no further than the framed size minus best
        // plus stepSize. For empty input the framed size is 2, so one probe, the frame itself, is
        // tried and the loop ends at position 3.
        posInShorterSeq += stepSize;
    } while (static_cast<int64_t>(posInShorterSeq) <=
             static_cast<int64_t>(shorterSeq.size()) - best + stepSize);
    TRun run{0, 0, 0};
    // pos1 stays 0 when nothing was found. The length then stays 0, and both positions wrap to
    // NoPosition below.
    if (pos1 > 0) {
        run.Length = best;
        if (!aLeftToRight) {
            // Maps a start in the reversed framed string back to the original. For AC against AGAC
            // right to left, the run CA is found at (2, 2) with best 2 in framed sizes 6 and 4.
            // That gives 6 - 2 - 2 + 2 = 4 and 4 - 2 - 2 + 2 = 2, which are then swapped and
            // unframed to (1, 3).
            pos1 = static_cast<uint32_t>(longerSeq.size()) - pos1 - best + 2;
            pos2 = static_cast<uint32_t>(shorterSeq.size()) - pos2 - best + 2;
        }
        if (swapping) {
            std::swap(pos1, pos2);
        }
    }
    // Subtracting 1 removes the frame and gives 1-based positions in the inputs.
    run.Pos1 = pos1 - 1;
    run.Pos2 = pos2 - 1;
    return run;
}

// Slow twin of Bit4GetLocalDiagonals. It walks the two regions one window at a time and appends
// each window's picked diagonal to aDiagonals, with 1-based positions in the full strings.
void TwinLocalDiagonals(const std::string& aInseq1,
                        const std::string& aInseq2,
                        uint32_t aStart1,
                        uint32_t aLen1,
                        uint32_t aStart2,
                        uint32_t aLen2,
                        bool aLeftToRight,
                        TSequenceDiagonalArray& aDiagonals,
                        uint32_t M)
{
    // Nothing is appended for a zero matrix size or an empty region.
    if (M == 0 || aLen1 == 0 || aLen2 == 0) {
        return;
    }
    // A region that starts past the string is empty, and substr shortens one that runs past the
    // end, so only the part inside the string is walked.
    const auto region = [](const std::string& aSeq, uint32_t aStart, uint32_t aLen) {
        return aStart <= aSeq.size() ? Widen(aSeq.substr(aStart - 1, aLen)) : TWide();
    };
    TWide seq1 = region(aInseq1, aStart1, aLen1);
    TWide seq2 = region(aInseq2, aStart2, aLen2);
    if (!aLeftToRight) {
        std::reverse(seq1.begin(), seq1.end());
        std::reverse(seq2.begin(), seq2.end());
    }
    // These unpadded lengths bound the walk and mirror reversed diagonals back, so they are taken
    // before padding.
    const uint32_t seq1Len = static_cast<uint32_t>(seq1.size());
    const uint32_t seq2Len = static_cast<uint32_t>(seq2.size());
    // The M + 1 pads let border runs read up to a window past the end. Pads of the two sequences
    // never match each other, so runs stop there.
    seq1.append(M + 1, WideEnd1);
    seq2.append(M + 1, WideEnd2);
    // Position 0 stands for no character.
    const auto matches = [&](int64_t aPos1, int64_t aPos2) {
        return aPos1 > 0 && aPos2 > 0 && WideMatch(At(seq1, aPos1), At(seq2, aPos2));
    };
    // Measures the diagonal run from a cell in full with no cap, which
    // BorderCellsCountRunsBeyond16Bits relies on.
    const auto run = [&](int64_t aPos1, int64_t aPos2) {
        uint32_t length = 0;
        while (matches(aPos1 + length, aPos2 + length)) {
            ++length;
        }
        return length;
    };
    // Cell (row, col) stands for positions pos1 + row and pos2 + col. Only rows and columns 0 to M
    // - 1 are used.
    std::vector<std::vector<uint32_t>> matrix(M + 1, std::vector<uint32_t>(M + 1, 0));
    // Positions start at 0, so the first window's row 0 and column 0 stand for no character and
    // match nothing.
    uint32_t pos1 = 0;
    uint32_t pos2 = 0;
    uint32_t matchingRow = 0;
    uint32_t matchingCol = 0;
    uint32_t maxVal = 0;
    TSequenceDiagonalArray temp;
    // Windows repeat until one scores 0 or until the loop's test, which adds the advanced
    // positions to the last picked row and column, reaches the unpadded lengths.
    do {
        // The last row and column hold the full run from each border cell, standing in for
        // everything beyond the window.
        for (int64_t row = M - 1; row >= 0; --row) {
            matrix[row][M - 1] = run(pos1 + row, pos2 + M - 1);
        }
        for (int64_t col = M - 1; col >= 0; --col) {
            matrix[M - 1][col] = run(pos1 + M - 1, pos2 + col);
        }
        // Interior cells first get 1 for a match and 0 otherwise.
        for (int64_t row = M - 2; row >= 0; --row) {
            for (int64_t col = M - 2; col >= 0; --col) {
                matrix[row][col] = matches(pos1 + row, pos2 + col) ? 1 : 0;
            }
        }
        // Working upward from the bottom-right corner, each interior cell adds the best score of a
        // cell that continues after it: one in column col + 1 at any lower row, or one in row row
        // + 1 at any later column. Every value read is already final. A cell that does not match
        // still carries that best score.
        for (int64_t row = M - 2; row >= 0; --row) {
            for (int64_t col = M - 2; col >= 0; --col) {
                uint32_t best = 0;
                for (uint32_t row1 = row + 1; row1 < M; ++row1) {
                    best = std::max(best, matrix[row1][col + 1]);
                }
                for (uint32_t col1 = col + 1; col1 < M; ++col1) {
                    best = std::max(best, matrix[row + 1][col1]);
                }
                matrix[row][col] += best;
            }
        }
        // The pick starts at the corner (row, col), then scans the corner's row to the right and
        // its column downward. Using > keeps the earliest cell on ties.
        uint32_t row = 0;
        uint32_t col = 0;
        while (row < M && col < M) {
            maxVal = matrix[row][col];
            matchingRow = row;
            matchingCol = col;
            for (uint32_t col1 = col + 1; col1 < M; ++col1) {
                if (matrix[row][col1] > maxVal) {
                    maxVal = matrix[row][col1];
                    matchingRow = row;
                    matchingCol = col1;
                }
            }
            for (uint32_t row1 = row; row1 < M; ++row1) {
                if (matrix[row1][col] > maxVal) {
                    maxVal = matrix[row1][col];
                    matchingRow = row1;
                    matchingCol = col;
                }
            }
            // A best score of zero means nothing in the rest of the window matches, so the walk
            // ends.
            if (maxVal == 0) {
                break;
            }
            const uint32_t diagonalLength = run(pos1 + matchingRow, pos2 + matchingCol);
            // The best cell only carried a score without matching itself. The search moves one
            // cell down the diagonal and scans the new corner's row and column.
            if (diagonalLength == 0) {
                ++row;
                ++col;
                continue;
            }
            // Stored as 0-based offsets into the region, because pos1 + row is 1-based. Adding
            // aStart1 below gives 1-based string positions.
            temp.push_back({pos1 + matchingRow - 1, pos2 + matchingCol - 1, diagonalLength});
            // The next window starts right after the diagonal's last character in each sequence,
            // so diagonals never overlap.
            pos1 += matchingRow + diagonalLength;
            pos2 += matchingCol + diagonalLength;
            break;
        }
    } while (maxVal != 0 && pos1 + matchingRow < seq1Len && pos2 + matchingCol < seq2Len);
    // Left to right, the offsets add straight to the region starts.
    if (aLeftToRight) {
        for (const auto& d : temp) {
            aDiagonals.push_back({aStart1 + d.p1, aStart2 + d.p2, d.l});
        }
    } else {
        // Right to left, each diagonal is mirrored: offset p with length l in the reversed region
        // starts at seqLen - p - l. For example, p 0 and l 3 in a 10-long region give 7, the last
        // three positions. Walking temp backwards keeps the appended chain ascending.
        for (auto d = temp.rbegin(); d != temp.rend(); ++d) {
            aDiagonals.push_back(
                {aStart1 + seq1Len - d->p1 - d->l, aStart2 + seq2Len - d->p2 - d->l, d->l});
        }
    }
}

// Slow twin of Bit4DiagonalFinder. It takes the global run left to right with N masked, walks the
// part before it right to left and the part after it left to right, and rates the chain as matched
// positions over its span in sequence 1.
TSequenceDiagonalArray TwinDiagonalFinder(const std::string& aString1,
                                          const std::string& aString2,
                                          uint32_t aMinLCSLength,
                                          float aMinMatchPercent,
                                          uint16_t M,
                                          float& aSimilarity)
{
    // The similarity is 0 on every early return, which
    // EmptyResultForShortRunsBadSizesAndEmptyInputs checks.
    aSimilarity = 0;
    TSequenceDiagonalArray result;
    const TRun main = TwinGlobalLCS(aString1, aString2, true, false);
    // Length 0 is tested on its own because aMinLCSLength may be 0.
    if (main.Length < aMinLCSLength || main.Length == 0) {
        return result;
    }
    const auto recurse = [&](uint32_t aStart1, uint32_t aLen1, uint32_t aStart2, uint32_t aLen2,
                             bool aLeftToRight) {
        if (aLen1 != 0 && aLen2 != 0) {
            TwinLocalDiagonals(aString1, aString2, aStart1, aLen1, aStart2, aLen2, aLeftToRight,
                               result, M);
        }
    };
    // The region before the run needs at least one position in each sequence. It is walked right
    // to left so the walk starts next to the main run.
    if (main.Pos1 > 1 && main.Pos2 > 1) {
        recurse(1, main.Pos1 - 1, 1, main.Pos2 - 1, false);
    }
    result.push_back({main.Pos1, main.Pos2, main.Length});
    const uint32_t len1 = static_cast<uint32_t>(aString1.size());
    const uint32_t len2 = static_cast<uint32_t>(aString2.size());
    // Using > needs at least two positions after the run in each sequence. With only one left, as
    // in the ACGTTGCAG case, nothing is walked. The length passed is the count of remaining
    // positions.
    if (len1 > main.Pos1 + main.Length && len2 > main.Pos2 + main.Length) {
        recurse(main.Pos1 + main.Length, len1 - main.Pos1 - main.Length + 1,
                main.Pos2 + main.Length, len2 - main.Pos2 - main.Length + 1, true);
    }
    uint32_t diagsum = 0;
    for (const auto& d : result) {
        diagsum += d.l;
    }
    // The chain is never empty here, because the main run was pushed. For (1, 1, 13), (15, 15, 8),
    // (24, 23, 7) the value is 28 / (24 + 7 - 1) * 100, computed in double and rounded to float
    // once.
    aSimilarity = static_cast<float>(
        diagsum / static_cast<double>(result.back().p1 + result.back().l - result.front().p1) *
        100);
    // A minimum equal to the similarity keeps the chain, and a NaN minimum compares false and
    // keeps every chain. aSimilarity keeps its value even when the chain is cleared.
    if (aMinMatchPercent > aSimilarity) {
        result.clear();
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Random Bit4 strings: mostly plain bases, some ambiguity codes, N and 0.

class TRandomBit4
{
public:
    // aWithZero: also code 0 (a character that is no nucleotide).
    explicit TRandomBit4(uint32_t aSeed, bool aWithZero = true)
        : fRandom(aSeed)
        , fWithZero(aWithZero)
    {
    }

    // Out of 100 draws, 85 give a single plain base, 7 give N, 5 give any code from 1 to 15, and
    // the last 3 give code 0. When fWithZero is false, those last 3 also give a code from 1 to 15.
    char Code()
    {
        const uint32_t pick = Below(100);
        if (pick < 85) {
            // One of the four single-bit codes.
            return static_cast<char>(1 << Below(4));
        }
        if (pick < 92) {
            return 15;
        }
        if (pick < 97 || !fWithZero) {
            return static_cast<char>(1 + Below(15));
        }
        return 0;
    }

    // Plain bases only.
    std::string Bases(std::size_t aLength)
    {
        std::string text(aLength, '\0');
        for (char& c : text) {
            c = static_cast<char>(1 << Below(4));
        }
        return text;
    }

    std::string Sequence(std::size_t aLength)
    {
        std::string text(aLength, '\0');
        for (char& c : text) {
            c = Code();
        }
        return text;
    }

    // A copy of aSource with substitutions, insertions and deletions at the given rate (%).
    std::string Mutated(const std::string& aSource, uint32_t aRate)
    {
        // A character survives unless pick < aRate; then pick % 3 decides. A remainder of 0
        // replaces it with a random code, 1 keeps it and inserts a random code after it, and 2
        // drops it. A rate of 0 copies the source, and 100 or more changes every character.
        std::string result;
        for (char c : aSource) {
            const uint32_t pick = Below(100);
            if (pick >= aRate) {
                result.push_back(c);
            } else if (pick % 3 == 0) {
                result.push_back(Code());
            } else if (pick % 3 == 1) {
                result.push_back(c);
                result.push_back(Code());
            }
        }
        return result;
    }

    uint32_t Below(uint32_t aLimit)
    {
        // Uniform in [0, aLimit - 1], drawn from the seeded engine.
        return std::uniform_int_distribution<uint32_t>(0, aLimit - 1)(fRandom);
    }

private:
    // Seeded once per test, so the case number in a failure message names the same inputs on a
    // rerun with the same library.
    std::mt19937 fRandom;
    bool fWithZero;
};

// A pair of related or unrelated random sequences of up to aMaxLength positions.
std::pair<std::string, std::string> RandomPair(TRandomBit4& aRandom, uint32_t aMaxLength)
{
    // Each shape is equally likely: two independent sequences, a mutated copy, a mutated sequence
    // set between random flanks, or a mutated copy given as the first sequence. Any length may be
    // 0, and flanked outers reach up to twice aMaxLength.
    const std::string first = aRandom.Sequence(aRandom.Below(aMaxLength + 1));
    switch (aRandom.Below(4)) {
    case 0:
        return {first, aRandom.Sequence(aRandom.Below(aMaxLength + 1))};
    case 1:
        return {first, aRandom.Mutated(first, 2 + aRandom.Below(20))};
    case 2: {
        // One sequence inside the other, with mutations.
        const std::string outer = aRandom.Sequence(aRandom.Below(aMaxLength / 2 + 1)) + first +
                                  aRandom.Sequence(aRandom.Below(aMaxLength / 2 + 1));
        return {aRandom.Mutated(first, aRandom.Below(10)), outer};
    }
    default:
        return {aRandom.Mutated(first, aRandom.Below(15)), first};
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Bit4GlobalGetLCS

TEST(GlobalLCS, WorkedExamples)
{
    // Expected runs hold 1-based starts in Seq1 and Seq2 as given, whichever one the kernel treats
    // as shorter.
    const struct
    {
        std::string Seq1;
        std::string Seq2;
        bool LeftToRight;
        TRun Expected;
    } cases[] = {
        {"ACGTACGT", "ACGTACGT", true, {1, 1, 8}},
        {"GATTACA", "CCGATTACATT", true, {1, 3, 7}},
        {"GATTACA", "CCGATTACATT", false, {1, 3, 7}},
        // The probe A is found first at position 1; the next probe already holds the frame.
        {"AC", "AGAC", true, {1, 1, 1}},
        {"AC", "AGAC", false, {1, 3, 2}},
        // Masked Ns seed nothing but extend the run across the As.
        {"ACGTNNNNACGT", "TTTTACGTAAAAACGTTT", true, {1, 5, 12}},
        // Ambiguity codes of the shorter sequence seed only against the same code...
        {"RRRR", "TTAGAGTT", true, {NoPosition, NoPosition, 0}},
        // ...but extend a run against every code they share a base with.
        {"TTACGAGTTT", "ACGRRT", true, {3, 1, 6}},
        {"TTTT", "GGGG", true, {NoPosition, NoPosition, 0}},
        {"", "ACGT", true, {NoPosition, NoPosition, 0}},
        {"ACGT", "", false, {NoPosition, NoPosition, 0}},
        {"", "", true, {NoPosition, NoPosition, 0}},
        // Equal lengths: Seq1 counts as the longer one, positions still come back per input.
        {"TTACGT", "ACGTAA", true, {3, 1, 4}},
        {"ACGTAA", "TTACGT", true, {1, 3, 4}},
    };
    // Cases are written as letters and converted with Bit4, so an expected run reads against the
    // letters.
    for (const auto& c : cases) {
        EXPECT_EQ(GlobalLCS(Bit4(c.Seq1), Bit4(c.Seq2), c.LeftToRight), c.Expected)
            << c.Seq1 << " / " << c.Seq2 << " left to right " << c.LeftToRight;
    }
}

TEST(GlobalLCS, NsSeedOnlyWhenAllowed)
{
    // With N allowed in the seeds, N is found by exact equality in the longer sequence. The
    // run from the second probe reaches back over G against N and, being as long, replaces
    // the first one.
    EXPECT_EQ(GlobalLCS(Bit4("NNNN"), Bit4("GGNNNNGG"), true, true), (TRun{1, 2, 4}));
    // With N masked, no probe of NNNN can be found, so nothing is returned even though every N
    // would extend a run.
    EXPECT_EQ(GlobalLCS(Bit4("NNNN"), Bit4("GGNNNNGG"), true, false),
              (TRun{NoPosition, NoPosition, 0}));
    // A masked N stops a run against T: AC ends there, and the later GT, as long, replaces it.
    EXPECT_EQ(GlobalLCS(Bit4("ACNGT"), Bit4("CCACTGTCC"), true), (TRun{4, 6, 2}));
    // With A opposite the N, the masked N extends and joins both halves into one run of 5 from
    // position 3.
    EXPECT_EQ(GlobalLCS(Bit4("ACNGT"), Bit4("CCACAGTCC"), true), (TRun{1, 3, 5}));
}

// A length of 70000 does not fit in 16 bits, so a length cut to 16 bits would show here. The
// second call also maps a right-to-left run back past the GG prefix.
TEST(GlobalLCS, RunsOfAnyLengthAreMeasuredInFull)
{
    TRandomBit4 random(7);
    const std::string common = random.Bases(70000);
    EXPECT_EQ(GlobalLCS(common, common, true), (TRun{1, 1, 70000}));
    const std::string shifted = Bit4("GG") + common + Bit4("TT");
    EXPECT_EQ(GlobalLCS(common, shifted, false), (TRun{1, 3, 70000}));
}

TEST(GlobalLCS, FoundRunMatchesAndCannotBeExtended)
{
    // Without code 0: seeds are found by exact equality, so a seed may pair 0 with 0.
    TRandomBit4 random(11, false);
    // Checks properties instead of exact values. The run must lie inside both strings, every pair
    // in it must match under the kernel's N masking, and it must not be able to grow at either
    // end.
    for (int i = 0; i < 400; ++i) {
        const auto [seq1, seq2] = RandomPair(random, 120);
        for (bool leftToRight : {true, false}) {
            const TRun run = GlobalLCS(seq1, seq2, leftToRight);
            if (run.Length == 0) {
                EXPECT_EQ(run.Pos1, NoPosition);
                EXPECT_EQ(run.Pos2, NoPosition);
                continue;
            }
            ASSERT_GE(run.Pos1, 1U);
            ASSERT_GE(run.Pos2, 1U);
            ASSERT_LE(run.Pos1 + run.Length - 1, seq1.size());
            ASSERT_LE(run.Pos2 + run.Length - 1, seq2.size());
            // N of the shorter sequence (sequence 2 at equal lengths) is masked: it extends
            // only against codes with A or C.
            const bool seq1Shorter = seq1.size() < seq2.size();
            const auto matches = [&](uint32_t aPos1, uint32_t aPos2) {
                uint8_t c1 = static_cast<uint8_t>(seq1[aPos1 - 1]);
                uint8_t c2 = static_cast<uint8_t>(seq2[aPos2 - 1]);
                uint8_t& shorter = seq1Shorter ? c1 : c2;
                if (shorter == 15) {
                    // 0xAC is the masked N, the same byte as WideMaskedN's low byte in the twin.
                    shorter = 0xAC;
                }
                return (c1 & c2) != 0;
            };
            for (uint32_t k = 0; k < run.Length; ++k) {
                ASSERT_TRUE(matches(run.Pos1 + k, run.Pos2 + k)) << k;
            }
            const uint32_t end1 = run.Pos1 + run.Length;
            const uint32_t end2 = run.Pos2 + run.Length;
            // A run at position 1 of either sequence cannot grow backward; otherwise the pair
            // before it must not match.
            EXPECT_TRUE(run.Pos1 == 1 || run.Pos2 == 1 || !matches(run.Pos1 - 1, run.Pos2 - 1));
            // end1 and end2 are the positions just after the run. Past either string's end there
            // is nothing to extend into.
            EXPECT_TRUE(end1 > seq1.size() || end2 > seq2.size() || !matches(end1, end2));
        }
    }
}

TEST(GlobalLCS, AgreesWithTheWideCharacterTwin)
{
    TRandomBit4 random(12);
    for (int i = 0; i < 1500; ++i) {
        // Some long pairs, where probes hit the same long runs again and again.
        const auto [seq1, seq2] = RandomPair(random, i % 50 == 0 ? 3000 : 150);
        for (bool leftToRight : {true, false}) {
            for (bool allowNs : {true, false}) {
                // All four direction and N settings are compared with ASSERT, so the first
                // disagreement stops the test and shows its case number.
                ASSERT_EQ(GlobalLCS(seq1, seq2, leftToRight, allowNs),
                          TwinGlobalLCS(seq1, seq2, leftToRight, allowNs))
                    << "case " << i << " left to right " << leftToRight << " Ns " << allowNs;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Bit4DiagonalFinder and Bit4GetLocalDiagonals

TEST(DiagonalFinder, WorkedExamples)
{
    // Similarity holds the expected percent in double and is compared after conversion to float.
    const struct
    {
        std::string Query;
        std::string Candidate;
        uint32_t MinLCSLength;
        TSequenceDiagonalArray Expected;
        double Similarity;
    } cases[] = {
        {std::string(50, 'A').replace(10, 5, "CGTCG"), std::string(50, 'A').replace(10, 5, "CGTCG"),
         8, Chain({{1, 1, 50}}), 100.0},
        // Main run at position 1: nothing before it is walked. The last diagonal reaches the
        // final A of both sequences.
        {"ACGTACGTTTGACCAGTAAACCCGGGTTTA", "ACGTACGTTTGACGAGTAAACCGGGTTTA", 8,
         Chain({{1, 1, 13}, {15, 15, 8}, {24, 23, 7}}), 28.0 / 30 * 100},
        // The backward walk finds (1, 1, 4) in front of the main run.
        {"AAAACCCCGGGGTTTTACGTACGT", "AAAACCCGGGGTTTTACGTACGT", 4, Chain({{1, 1, 4}, {6, 5, 19}}),
         23.0 / 24 * 100},
        // One position left behind the main run in sequence 1: that region is not walked,
        // although a G would match there.
        {"ACGTTGCAG", "ACGTTGCATG", 8, Chain({{1, 1, 8}}), 100.0},
        // The main run starts at position 1 of sequence 1 only: nothing before it is walked.
        {"CAGGTACCTTGA", "TTCAGGTACCTTGA", 8, Chain({{1, 3, 12}}), 100.0},
    };
    // Every case uses minimum similarity 0 and matrix size 8. For (1, 1, 4), (6, 5, 19), 23
    // matched positions over a span of 6 + 19 - 1 = 24 give the expected value.
    for (const auto& c : cases) {
        // Starting at -1 shows whether the finder writes the similarity.
        float similarity = -1;
        const auto diagonals =
            Bit4DiagonalFinder(Bit4(c.Query), Bit4(c.Candidate), c.MinLCSLength, 0, 8, similarity);
        EXPECT_EQ(diagonals, c.Expected) << c.Query << " / " << c.Candidate;
        EXPECT_EQ(similarity, static_cast<float>(c.Similarity)) << c.Query;
    }
}

TEST(DiagonalFinder, SimilarityThresholdIsInclusive)
{
    const std::string query = Bit4("AAAACCCCGGGGTTTTACGTACGT");
    const std::string candidate = Bit4("AAAACCCGGGGTTTTACGTACGT");
    // The threshold is the exact float the finder reports. Keeping the chain at equality and
    // dropping it one float above checks that the comparison is inclusive.
    const float exact = static_cast<float>(23.0 / 24 * 100);
    float similarity = 0;
    EXPECT_EQ(Bit4DiagonalFinder(query, candidate, 4, exact, 8, similarity).size(), 2U);
    EXPECT_EQ(similarity, exact);

    // nextafter toward 200 gives the smallest float above exact.
    const float above = std::nextafter(exact, 200.0F);
    EXPECT_TRUE(Bit4DiagonalFinder(query, candidate, 4, above, 8, similarity).empty());
    EXPECT_EQ(similarity, exact) << "the computed similarity is kept";
}

TEST(DiagonalFinder, EmptyResultForShortRunsBadSizesAndEmptyInputs)
{
    const std::string query = Bit4("ACGTACGTTTGACCAGTAAACCCGGGTTTA");
    const std::string candidate = Bit4("ACGTACGTTTGACGAGTAAACCGGGTTTA");
    const struct
    {
        std::string Query;
        std::string Candidate;
        uint32_t MinLCSLength;
        uint16_t MatrixSize;
    } cases[] = {
        {query, candidate, 14, 8}, // main run of 13
        {query, candidate, 8, 1},  {query, candidate, 8, 0}, {"", candidate, 0, 8},
        {query, "", 0, 8},         {"", "", 0, 8},           {Bit4("TTTT"), Bit4("GGGG"), 0, 8},
    };
    // Each case must return empty and set the similarity from -1 to 0. The cases are a main run of
    // 13 against a minimum of 14, matrix sizes 1 and 0, an empty query, candidate or both, and two
    // sequences with no shared code.
    for (const auto& c : cases) {
        float similarity = -1;
        EXPECT_TRUE(
            Bit4DiagonalFinder(c.Query, c.Candidate, c.MinLCSLength, 0, c.MatrixSize, similarity)
                .empty())
            << c.MinLCSLength << " " << c.MatrixSize << " " << c.Query.size();
        EXPECT_EQ(similarity, 0.0F);
    }
}

TEST(DiagonalFinder, ChainIsOrderedAndEveryDiagonalMatches)
{
    // Code 0 is left out because a seed found by exact equality may pair 0 with 0, which the AND
    // check below would reject.
    TRandomBit4 random(21, false);
    for (int i = 0; i < 400; ++i) {
        const auto [seq1, seq2] = RandomPair(random, 300);
        // Matrix sizes run from 2 to 11.
        const uint16_t matrixSize = static_cast<uint16_t>(2 + random.Below(10));
        float similarity = 0;
        // A minimum run of 1 and a similarity of 0 keep every chain that has a run, so the checks
        // see as many chains as possible.
        const auto chain = Bit4DiagonalFinder(seq1, seq2, 1, 0, matrixSize, similarity);
        uint64_t matched = 0;
        for (std::size_t k = 0; k < chain.size(); ++k) {
            const TSequenceDiagonal& d = chain[k];
            ASSERT_GE(d.l, 1U);
            ASSERT_GE(d.p1, 1);
            ASSERT_GE(d.p2, 1);
            ASSERT_LE(d.p1 + d.l - 1, static_cast<int64_t>(seq1.size()));
            ASSERT_LE(d.p2 + d.l - 1, static_cast<int64_t>(seq2.size()));
            for (uint32_t j = 0; j < d.l; ++j) {
                ASSERT_NE(seq1[d.p1 - 1 + j] & seq2[d.p2 - 1 + j], 0) << "case " << i;
            }
            if (k > 0) {
                // Each diagonal starts after the previous one ends in both sequences, so the chain
                // is strictly ordered and never overlaps.
                ASSERT_GE(d.p1, chain[k - 1].p1 + chain[k - 1].l) << "case " << i;
                ASSERT_GE(d.p2, chain[k - 1].p2 + chain[k - 1].l) << "case " << i;
            }
            matched += d.l;
        }
        if (!chain.empty()) {
            const double span =
                static_cast<double>(chain.back().p1 + chain.back().l - chain.front().p1);
            // The reported similarity must equal matched positions over the span in sequence 1,
            // computed the same way: in double, then as float.
            EXPECT_EQ(similarity, static_cast<float>(matched / span * 100));
        }
    }
}

TEST(DiagonalFinder, AgreesWithTheWideCharacterTwin)
{
    TRandomBit4 random(22);
    for (int i = 0; i < 800; ++i) {
        const auto [seq1, seq2] = RandomPair(random, i % 50 == 0 ? 2000 : 200);
        const uint16_t matrixSize = static_cast<uint16_t>(2 + random.Below(11));
        // A minimum run of 0 to 9 and a similarity of 0 to 99 cover both kept and dropped chains.
        const uint32_t minLCS = random.Below(10);
        const float minPercent = static_cast<float>(random.Below(100));
        float similarity = 0;
        float twinSimilarity = 0;
        const auto chain =
            Bit4DiagonalFinder(seq1, seq2, minLCS, minPercent, matrixSize, similarity);
        const auto twinChain =
            TwinDiagonalFinder(seq1, seq2, minLCS, minPercent, matrixSize, twinSimilarity);
        ASSERT_EQ(chain, twinChain) << "case " << i << " matrix " << matrixSize;
        ASSERT_EQ(similarity, twinSimilarity) << "case " << i;
    }
}

TEST(LocalDiagonals, AgreesWithTheWideCharacterTwinOnAnyRegion)
{
    TRandomBit4 random(23);
    for (int i = 0; i < 1500; ++i) {
        const auto [seq1, seq2] = RandomPair(random, 60);
        // Matrix sizes run from 2 to 13, and every tenth case goes up to 101, larger than the
        // strings of at most 60 positions.
        const uint32_t matrixSize = 2 + random.Below(i % 10 == 0 ? 100 : 12);
        // Regions may start or end beyond the strings.
        const uint32_t start1 = 1 + random.Below(static_cast<uint32_t>(seq1.size()) + 3);
        const uint32_t start2 = 1 + random.Below(static_cast<uint32_t>(seq2.size()) + 3);
        // Lengths reach up to the string size plus 4, so regions can run past the end.
        const uint32_t len1 = random.Below(static_cast<uint32_t>(seq1.size()) + 5);
        const uint32_t len2 = random.Below(static_cast<uint32_t>(seq2.size()) + 5);
        for (bool leftToRight : {true, false}) {
            // Both arrays start with the same unrelated diagonal. This shows that diagonals are
            // appended after it and that it is kept.
            TSequenceDiagonalArray found{{99, 98, 97}};
            TSequenceDiagonalArray twin{{99, 98, 97}};
            Bit4GetLocalDiagonals(seq1, seq2, start1, len1, start2, len2, leftToRight, found,
                                  matrixSize);
            TwinLocalDiagonals(seq1, seq2, start1, len1, start2, len2, leftToRight, twin,
                               matrixSize);
            ASSERT_EQ(found, twin) << "case " << i << " matrix " << matrixSize << " regions "
                                   << start1 << "+" << len1 << ", " << start2 << "+" << len2;
        }
    }
}

TEST(LocalDiagonals, NothingIsAppendedForEmptyRegionsOrTooSmallWindows)
{
    const std::string seq = Bit4("ACGTACGTAC");
    const struct
    {
        uint32_t Start1;
        uint32_t Len1;
        uint32_t Start2;
        uint32_t Len2;
        uint32_t MatrixSize;
    } cases[] = {
        {1, 10, 1, 10, 0}, {1, 10, 1, 10, 1}, {1, 0, 1, 10, 8},  {1, 10, 1, 0, 8},
        {11, 5, 1, 10, 8}, {1, 10, 40, 5, 8}, {0, 10, 1, 10, 8},
    };
    // Each case must leave the prefilled diagonal as the only entry in both directions. The cases
    // are matrix size 0 or 1, an empty region, a region starting past the 10 codes, and start 0.
    for (const auto& c : cases) {
        for (bool leftToRight : {true, false}) {
            TSequenceDiagonalArray diagonals{{5, 6, 7}};
            Bit4GetLocalDiagonals(seq, seq, c.Start1, c.Len1, c.Start2, c.Len2, leftToRight,
                                  diagonals, c.MatrixSize);
            EXPECT_EQ(diagonals, Chain({{5, 6, 7}}))
                << c.Start1 << "+" << c.Len1 << ", " << c.Start2 << "+" << c.Len2 << " size "
                << c.MatrixSize;
        }
    }
    // Sanity check of the same strings with a usable window.
    TSequenceDiagonalArray diagonals;
    // Identical sequences give a single diagonal that covers all 10 codes.
    Bit4GetLocalDiagonals(seq, seq, 1, 10, 1, 10, true, diagonals, 8);
    EXPECT_EQ(diagonals, Chain({{1, 1, 10}}));
}

TEST(LocalDiagonals, BorderCellsCountRunsBeyond16Bits)
{
    // Sequence 1 holds six non-nucleotides, sequence 2 two, then both the same run of 65,537
    // positions that starts with six As. The first window leaves the whole run from its border
    // cell (7, 3); the cells (7, 4) to (7, 7) see only the As against themselves, shifted. Cut to
    // 16 bits the long run would score 1 and lose to a shifted run of As.
    TRandomBit4 random(31, false);
    // Six As plus 65531 bases make the run 65,537 long, just past the 16-bit range.
    const std::string run = Bit4("AAAAAA") + random.Bases(65531);
    const std::string seq1 = std::string(6, '\0') + run;
    const std::string seq2 = std::string(2, '\0') + run;
    TSequenceDiagonalArray diagonals;
    Bit4GetLocalDiagonals(seq1, seq2, 1, static_cast<uint32_t>(seq1.size()), 1,
                          static_cast<uint32_t>(seq2.size()), true, diagonals, 8);
    // The expected diagonal starts right after the six and two leading zeros.
    EXPECT_EQ(diagonals, Chain({{7, 3, 65537}}));
}

TEST(WindowPick, LanesOf8AgreeWithThePlainWindow)
{
    // Single 8 x 8 windows of every kind a walk meets: unrelated codes with ambiguity codes, N
    // runs and 0, the same stretch shifted and mutated, low-complexity repeats where many cells
    // tie, windows at index 0 and windows whose border runs reach into the pads. The lanes must
    // pick the same cell with the same score and run as the plain matrix, ties included.
    using namespace KVKernels;
    TRandomBit4 random(51);
    // The cells of one 8 x 8 window for the plain PickWindow, plus its per-column scratch.
    std::vector<uint32_t> matrix(64);
    std::vector<uint32_t> columnMaxBelow(8);
    int picked = 0;
    int pastTheCorner = 0;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t length = 1 + random.Below(40);
        std::string region1;
        std::string region2;
        // The five region shapes come in turn, matching the list in the comment above.
        switch (i % 5) {
        case 0:
            region1 = random.Sequence(length);
            region2 = random.Sequence(1 + random.Below(40));
            break;
        case 1:
            region1 = random.Sequence(length);
            region2 = random.Sequence(random.Below(4)) + random.Mutated(region1, random.Below(30));
            break;
        case 2: {
            const std::string unit = random.Bases(1 + random.Below(3));
            while (region1.size() < length) {
                region1 += random.Below(8) == 0 ? random.Sequence(1) : unit;
            }
            region2 = random.Sequence(random.Below(3)) + region1;
            break;
        }
        case 3:
            region1 = std::string(random.Below(10), '\x0F') + random.Sequence(length);
            region2 = random.Sequence(random.Below(6)) + std::string(random.Below(10), '\x0F') +
                      random.Sequence(length);
            break;
        default:
            region1 = random.Bases(length);
            region2 = random.Mutated(region1, 1 + random.Below(8));
            break;
        }
        // An empty second region is replaced by one code, so both regions hold at least one
        // position.
        if (region2.empty()) {
            region2 = random.Sequence(1);
        }
        std::string seq1;
        std::string seq2;
        BuildWorkingString(seq1, region1, false, EndOfSeq1, 9);
        BuildWorkingString(seq2, region2, false, EndOfSeq2, 9);
        seq1[0] = random.Sequence(1)[0]; // index 0 matches nothing, whatever it holds
        // A third of the windows sit at index 0. The others start anywhere up to just past the
        // region's end, so border runs can reach the pads.
        const std::size_t pos1 = random.Below(3) == 0 ? 0 : random.Below(region1.size() + 1);
        const std::size_t pos2 = random.Below(3) == 0 ? 0 : random.Below(region2.size() + 1);
        const TWindowPick plain =
            PickWindow(seq1, pos1, seq2, pos2, 8, matrix.data(), columnMaxBelow.data());
        // Filled with 77 so a field that PickWindowOf8 leaves unset shows as a mismatch.
        TWindowPick lanes{77, 77, 77, 77};
        // When the machine lacks the lanes, GTEST_SKIP ends the test at the first call.
        if (!PickWindowOf8(seq1, pos1, seq2, pos2, lanes)) {
            GTEST_SKIP() << "no 16-bit lanes on this machine";
        }
        // Score, row, column and run length must all agree, ties included.
        ASSERT_EQ(std::tie(lanes.MaxVal, lanes.Row, lanes.Col, lanes.Length),
                  std::tie(plain.MaxVal, plain.Row, plain.Col, plain.Length))
            << "case " << i << " at " << pos1 << ", " << pos2;
        picked += plain.Length > 0;
        pastTheCorner += plain.Length > 0 && plain.Row > 0 && plain.Col > 0;
    }
    // These counts make sure that most windows pick a diagonal and that more than 100 pick one off
    // both the corner's row and its column.
    EXPECT_GT(picked, 10000);
    EXPECT_GT(pastTheCorner, 100) << "picks beyond the corner's row and column should be tried";
}

// ---------------------------------------------------------------------------------------------
// TQueryDiagonalFinder: the diagonal finder of one query against many candidates

namespace {

// Compares the prepared finder with Bit4DiagonalFinder on one candidate. Where the finder gave
// up early, its similarity is a bound: at least the exact one and below the minimum. Returns
// whether it gave up.
bool ExpectSameChain(const TQueryDiagonalFinder& aFinder,
                     const std::string& aQuery,
                     const std::string& aCandidate,
                     uint32_t aMinLCS,
                     float aMinPercent,
                     uint16_t aMatrixSize,
                     TDiagonalFinderScratch& aScratch,
                     const std::string& aLabel)
{
    float plainSimilarity = 0;
    // The plain finder's result is the reference. The chain must equal it in every case, and
    // Find's return value must tell whether it is nonempty.
    const auto plain =
        Bit4DiagonalFinder(aQuery, aCandidate, aMinLCS, aMinPercent, aMatrixSize, plainSimilarity);
    float similarity = -1;
    // Prefilled so a Find that appends instead of replacing fails the comparison.
    TSequenceDiagonalArray chain{{9, 9, 9}};
    const bool kept = aFinder.Find(aCandidate, chain, similarity, aScratch);
    EXPECT_EQ(chain, plain) << aLabel;
    EXPECT_EQ(kept, !plain.empty()) << aLabel;
    // Equal similarities mean the finder computed it exactly.
    if (similarity == plainSimilarity) {
        return false;
    }
    // Otherwise the finder gave up. That is allowed only for a dropped chain, with a similarity at
    // least the exact one and still below the minimum.
    EXPECT_TRUE(plain.empty()) << aLabel << ": a kept chain has its exact similarity";
    EXPECT_GE(similarity, plainSimilarity) << aLabel;
    EXPECT_GT(aMinPercent, similarity) << aLabel;
    return true;
}

} // namespace

TEST(QueryDiagonalFinder, GivesTheChainsOfTheDiagonalFinder)
{
    TRandomBit4 random(41);
    TDiagonalFinderScratch scratch;
    int givenUp = 0;
    for (int q = 0; q < 60; ++q) {
        // Every sixth query is under 40 codes; the others are 300 to 3299.
        const std::string query =
            random.Sequence(q % 6 == 0 ? random.Below(40) : 300 + random.Below(3000));
        // Matrix size is 8 for every third query, 2 to 201 for some others, and otherwise 2 to 13.
        const uint16_t matrixSize = static_cast<uint16_t>(q % 3 == 0    ? 8
                                                          : q % 10 == 1 ? 2 + random.Below(200)
                                                                        : 2 + random.Below(12));
        const uint32_t minLCS = random.Below(12);
        // Every fourth query has a high minimum of 90%, where unrelated candidates should be given
        // up.
        const float minPercent = q % 4 == 0 ? 90.0F : static_cast<float>(random.Below(101));
        // One finder per query is reused, with one scratch, for all 60 candidates, as a search
        // would use them.
        const TQueryDiagonalFinder finder(query, minLCS, minPercent, matrixSize);
        for (int c = 0; c < 60; ++c) {
            // Candidates as a search meets them: pieces of the query with errors, unrelated
            // sequences, and now and then one longer than the query or as long.
            std::string candidate;
            const uint32_t kind = random.Below(10);
            if (kind < 5 && !query.empty()) {
                const uint32_t start = random.Below(static_cast<uint32_t>(query.size()));
                const uint32_t length = 1 + random.Below(250);
                candidate = random.Mutated(query.substr(start, length), random.Below(15));
                if (random.Below(3) == 0) {
                    candidate = random.Sequence(random.Below(60)) + candidate +
                                random.Sequence(random.Below(60));
                }
            } else if (kind < 8) {
                candidate = random.Sequence(random.Below(300));
            } else if (kind == 8) {
                candidate =
                    random.Mutated(query, random.Below(10)) + random.Sequence(random.Below(5));
            } else {
                candidate = random.Sequence(query.size() + random.Below(40));
            }
            givenUp +=
                ExpectSameChain(finder, query, candidate, minLCS, minPercent, matrixSize, scratch,
                                "query " + std::to_string(q) + " candidate " + std::to_string(c) +
                                    " matrix " + std::to_string(matrixSize));
            // Stops at the first failure so one bad case does not flood the log.
            if (testing::Test::HasFailure()) {
                return;
            }
        }
    }
    EXPECT_GT(givenUp, 100) << "the shortcut should be taken for unrelated candidates";
}

TEST(QueryDiagonalFinder, KeepsEveryChainAtTheMinimumAndGivesUpOnlyBelowIt)
{
    // A minimum exactly at a chain's similarity keeps it; the next float above drops it. The
    // bound must never drop a chain at the minimum, whatever the rounding.
    TRandomBit4 random(42, false);
    TDiagonalFinderScratch scratch;
    int checked = 0;
    for (int i = 0; i < 400; ++i) {
        // Plain bases of at least 200, so a 150-long piece fits from any start below size - 150.
        const std::string query = random.Bases(200 + random.Below(800));
        const uint32_t start = random.Below(static_cast<uint32_t>(query.size()) - 150);
        const std::string candidate =
            random.Mutated(query.substr(start, 150), 3 + random.Below(12));
        float similarity = 0;
        // The exact similarity, from the plain finder at minimum 0.
        const auto chain = Bit4DiagonalFinder(query, candidate, 8, 0, 8, similarity);
        if (chain.empty()) {
            continue;
        }
        ++checked;
        // Sets the minimum at the similarity, one float above it and one float below it; the chain
        // must be kept, dropped and kept.
        for (const float minPercent :
             {similarity, std::nextafter(similarity, 1000.0F), std::nextafter(similarity, 0.0F)}) {
            const TQueryDiagonalFinder finder(query, 8, minPercent, 8);
            ExpectSameChain(finder, query, candidate, 8, minPercent, 8, scratch,
                            "case " + std::to_string(i));
        }
        if (testing::Test::HasFailure()) {
            return;
        }
    }
    // More than 300 of the 400 cases must produce a chain, so the boundary is actually exercised.
    EXPECT_GT(checked, 300);
}

TEST(QueryDiagonalFinder, CandidatesLongerThanTheQueryAgreeWithTheTwin)
{
    // Long noisy reads: a piece of the query or all of it with many indels, inside a longer
    // read, with N runs and ambiguity codes on both sides; unrelated long reads. The run search
    // looks the query's probes up in the candidate here, through the candidate's own chains.
    TRandomBit4 random(44);
    TDiagonalFinderScratch scratch;
    int kept = 0;
    for (int q = 0; q < 12; ++q) {
        const std::string query =
            q % 2 == 0 ? random.Sequence(200 + random.Below(1000)) : random.Bases(700);
        for (int c = 0; c < 12; ++c) {
            // Pieces start in the first half of the query.
            const uint32_t start = random.Below(static_cast<uint32_t>(query.size()) / 2);
            // Every fourth candidate is unrelated and longer than the query. The others set a
            // mutated tail of the query between random flanks.
            std::string candidate =
                c % 4 == 3 ? random.Sequence(query.size() + 1 + random.Below(1500))
                           : random.Sequence(random.Below(800)) +
                                 random.Mutated(query.substr(start), 4 + random.Below(20)) +
                                 random.Sequence(random.Below(800));
            // Every third candidate gets a run of 1 to 40 Ns inserted.
            if (c % 3 == 1) {
                const uint32_t at = random.Below(static_cast<uint32_t>(candidate.size()));
                candidate.insert(at, std::string(1 + random.Below(40), '\x0F'));
            }
            // Padded so every candidate is longer than the query, which is the case this test is
            // for.
            if (candidate.size() <= query.size()) {
                candidate += random.Sequence(query.size() + 1 - candidate.size());
            }
            float exact = 0;
            // The twin's exact similarity at minimum 0 supplies the boundary minima used below.
            TwinDiagonalFinder(query, candidate, 8, 0, 8, exact);
            for (const float minPercent : {90.0F, 80.0F, exact, std::nextafter(exact, 1000.0F)}) {
                const std::string label = "query " + std::to_string(q) + " candidate " +
                                          std::to_string(c) + " minimum " +
                                          std::to_string(minPercent);
                float twinSimilarity = 0;
                const auto twin =
                    TwinDiagonalFinder(query, candidate, 8, minPercent, 8, twinSimilarity);
                const TQueryDiagonalFinder finder(query, 8, minPercent, 8);
                float similarity = -1;
                TSequenceDiagonalArray chain;
                // Find returns whether it kept a chain.
                EXPECT_EQ(finder.Find(candidate, chain, similarity, scratch), !twin.empty())
                    << label;
                EXPECT_EQ(chain, twin) << label;
                if (similarity != twinSimilarity) {
                    // Given up early: the similarity is a bound below the minimum.
                    EXPECT_TRUE(twin.empty()) << label;
                    EXPECT_GE(similarity, twinSimilarity) << label;
                    EXPECT_GT(minPercent, similarity) << label;
                }
                kept += !twin.empty();
            }
            if (testing::Test::HasFailure()) {
                return;
            }
        }
    }
    EXPECT_GT(kept, 40) << "the cases should include chains that are kept";
}

TEST(QueryDiagonalFinder, NotANumberAndOutOfRangeMinimaBehaveAsInTheDiagonalFinder)
{
    TRandomBit4 random(43);
    TDiagonalFinderScratch scratch;
    const std::string query = random.Sequence(500);
    // Minima outside 0 to 100, infinity and NaN must give what the plain finder gives. In the
    // twin, a NaN minimum compares false and never drops a chain, while infinity drops every
    // chain.
    for (const float minPercent : {std::numeric_limits<float>::quiet_NaN(), -5.0F, 0.0F, 100.0F,
                                   101.0F, std::numeric_limits<float>::infinity()}) {
        const TQueryDiagonalFinder finder(query, 8, minPercent, 8);
        for (int i = 0; i < 50; ++i) {
            // Even cases are mutated pieces of the query; odd ones are unrelated.
            const std::string candidate =
                i % 2 == 0 ? random.Mutated(query.substr(random.Below(300), 150), random.Below(8))
                           : random.Sequence(150);
            ExpectSameChain(finder, query, candidate, 8, minPercent, 8, scratch,
                            "minimum " + std::to_string(minPercent) + " case " + std::to_string(i));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Repetitive sequences: every probe's chain of equal leading codes holds most positions and
// every comparison runs far, so the first-occurrence finders leave their chains for a suffix
// array part way through these searches. The results stay those of the twins.

TEST(LowComplexity, RunsAndChainsAgreeWithTheTwins)
{
    // Repeats aUnit as letters, cuts it to aLength and converts it to Bit4 codes.
    const auto repeat = [](const std::string& aUnit, std::size_t aLength) {
        std::string text;
        while (text.size() < aLength) {
            text += aUnit;
        }
        text.resize(aLength);
        return Bit4(text);
    };
    // Writes aCode at aFirst and every aEvery positions after it. It works on Bit4 text, so codes
    // are given as numbers.
    const auto sprinkle = [](std::string aText, std::size_t aFirst, std::size_t aEvery,
                             char aCode) {
        for (std::size_t i = aFirst; i < aText.size(); i += aEvery) {
            aText[i] = aCode;
        }
        return aText;
    };
    constexpr std::size_t n = 3500;
    // Bit4 codes written directly by sprinkle.
    const char c = 4;
    const char g = 2;
    const char nCode = 15;
    TRandomBit4 random(77);
    const struct
    {
        const char* Name;
        std::string Seq1;
        std::string Seq2;
    } cases[] = {
        {"poly-A, a C every 97th in the candidate", repeat("A", n),
         sprinkle(repeat("A", n), 50, 97, c)},
        {"poly-A, a C every 97th in the query", sprinkle(repeat("A", n), 50, 97, c),
         repeat("A", n)},
        {"AC repeat, a G every 61st in the candidate", repeat("AC", n),
         sprinkle(repeat("AC", n), 30, 61, g)},
        {"AT repeat with indels, longer candidate", repeat("AT", n - 300),
         random.Mutated(repeat("AT", n), 3)},
        {"poly-A with N runs", sprinkle(repeat("A", n), 7, 40, nCode),
         sprinkle(sprinkle(repeat("A", n), 11, 23, nCode), 12, 23, nCode)},
        {"ACGTT tandem repeat, mutated", repeat("ACGTT", n), random.Mutated(repeat("ACGTT", n), 2)},
    };
    // In the N-run case, the candidate is sprinkled at 11 and 12 every 23 positions, which gives
    // pairs of Ns.
    TDiagonalFinderScratch scratch;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        for (bool leftToRight : {true, false}) {
            // Global runs in both directions, with N masked, compared against the twin.
            EXPECT_EQ(GlobalLCS(testCase.Seq1, testCase.Seq2, leftToRight),
                      TwinGlobalLCS(testCase.Seq1, testCase.Seq2, leftToRight, false));
        }
        for (const float minPercent : {90.0F, 80.0F, 50.0F}) {
            float similarity = 0;
            float twinSimilarity = 0;
            // Chains and similarities are compared against the twin at three minima, then the
            // prepared finder is compared against the plain one.
            const auto chain =
                Bit4DiagonalFinder(testCase.Seq1, testCase.Seq2, 8, minPercent, 8, similarity);
            EXPECT_EQ(chain, TwinDiagonalFinder(testCase.Seq1, testCase.Seq2, 8, minPercent, 8,
                                                twinSimilarity));
            EXPECT_EQ(similarity, twinSimilarity);
            const TQueryDiagonalFinder finder(testCase.Seq1, 8, minPercent, 8);
            ExpectSameChain(finder, testCase.Seq1, testCase.Seq2, 8, minPercent, 8, scratch,
                            testCase.Name);
        }
    }
}
