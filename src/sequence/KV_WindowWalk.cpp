#include "sequence/KV_WindowWalk.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KVKernels {

bool PickWindowOf8(std::string_view seq1,
                   std::size_t pos1,
                   std::string_view seq2,
                   std::size_t pos2,
                   TWindowPick& aPick)
{
#if defined(__SSE2__)
    constexpr std::size_t N = 8;
    constexpr uint64_t everyByte = 0x0101010101010101ULL;
    constexpr uint64_t highBits = 0x8080808080808080ULL;
    constexpr uint32_t largest = 32000;
    uint64_t column1;
    uint64_t row2;
    std::memcpy(&column1, seq1.data() + pos1, N);
    std::memcpy(&row2, seq2.data() + pos2, N);
    if (pos1 == 0) {
        column1 &= ~uint64_t{0xFF}; // index 0 stands for no character
    }
    const auto last1 = static_cast<uint8_t>(seq1[pos1 + N - 1]);
    const auto last2 = static_cast<uint8_t>(seq2[pos2 + N - 1]);
    alignas(16) int16_t lastRow[N] = {};
    alignas(16) int16_t lastCol[N] = {};
    for (uint64_t starts = ~ZeroBytes(column1 & (last2 * everyByte)) & highBits; starts != 0;
         starts &= starts - 1) {
        const std::size_t row = static_cast<std::size_t>(std::countr_zero(starts)) / 8;
        const std::size_t run = 1 + RunLength(seq1, pos1 + row + 1, seq2, pos2 + N);
        if (run > largest) {
            return false;
        }
        lastCol[row] = static_cast<int16_t>(run);
    }
    for (uint64_t starts =
             ~ZeroBytes(row2 & (last1 * everyByte)) & highBits & ~(uint64_t{0xFF} << 56);
         starts != 0; starts &= starts - 1) {
        const std::size_t col = static_cast<std::size_t>(std::countr_zero(starts)) / 8;
        const std::size_t run = 1 + RunLength(seq1, pos1 + N, seq2, pos2 + col + 1);
        if (run > largest) {
            return false;
        }
        lastRow[col] = static_cast<int16_t>(run);
    }
    lastRow[N - 1] = lastCol[N - 1];

    // Lane c of a row: 1 for a match, plus the best of the column c + 1 below and of the row
    // below from column c + 1 on; the last lane is the border cell.
    alignas(16) int16_t cells[N][N];
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i codes2 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<int64_t>(row2)), zero);
    __m128i below = _mm_load_si128(reinterpret_cast<const __m128i*>(lastRow));
    _mm_store_si128(reinterpret_cast<__m128i*>(cells[N - 1]), below);
    __m128i columnMax = below;
    for (std::size_t row = N - 1; row-- > 0;) {
        const auto c1 = static_cast<uint8_t>(column1 >> (8 * row));
        const __m128i shared = _mm_and_si128(codes2, _mm_set1_epi16(c1));
        const __m128i match = _mm_andnot_si128(_mm_cmpeq_epi16(shared, zero), ones);
        __m128i suffixMax = _mm_max_epi16(below, _mm_srli_si128(below, 2));
        suffixMax = _mm_max_epi16(suffixMax, _mm_srli_si128(suffixMax, 4));
        suffixMax = _mm_max_epi16(suffixMax, _mm_srli_si128(suffixMax, 8));
        const __m128i best = _mm_srli_si128(_mm_max_epi16(suffixMax, columnMax), 2);
        __m128i scores = _mm_add_epi16(match, best);
        scores = _mm_insert_epi16(scores, lastCol[row], N - 1);
        _mm_store_si128(reinterpret_cast<__m128i*>(cells[row]), scores);
        columnMax = _mm_max_epi16(columnMax, scores);
        below = scores;
    }

    // The pick along the main diagonal, as in WalkWindows. A border cell's score is its run.
    for (std::size_t t = 0; t < N; ++t) {
        int16_t maxVal = cells[t][t];
        std::size_t matchingRow = t;
        std::size_t matchingCol = t;
        for (std::size_t col = t + 1; col < N; ++col) {
            if (cells[t][col] > maxVal) {
                maxVal = cells[t][col];
                matchingCol = col;
            }
        }
        for (std::size_t row = t + 1; row < N; ++row) {
            if (cells[row][t] > maxVal) {
                maxVal = cells[row][t];
                matchingRow = row;
                matchingCol = t;
            }
        }
        aPick = {static_cast<uint32_t>(maxVal), matchingRow, matchingCol, 0};
        if (maxVal == 0) {
            return true;
        }
        if (matchingRow == N - 1 || matchingCol == N - 1) {
            aPick.Length = static_cast<uint32_t>(maxVal);
        } else if (pos1 + matchingRow > 0 &&
                   Bit4Match(seq1[pos1 + matchingRow], seq2[pos2 + matchingCol])) {
            aPick.Length = 1 + static_cast<uint32_t>(RunLength(seq1, pos1 + matchingRow + 1, seq2,
                                                               pos2 + matchingCol + 1));
        }
        if (aPick.Length > 0) {
            return true;
        }
    }
    return true;
#else
    (void)seq1;
    (void)pos1;
    (void)seq2;
    (void)pos2;
    (void)aPick;
    return false;
#endif
}

TWindowPick PickWindow(std::string_view seq1,
                       std::size_t pos1,
                       std::string_view seq2,
                       std::size_t pos2,
                       std::size_t M,
                       uint32_t* matrix,
                       uint32_t* colMaxBelow)
{
    const auto cell = [matrix, M](std::size_t aRow, std::size_t aCol) -> uint32_t& {
        return matrix[aRow * M + aCol];
    };
    const auto runAt = [seq1, seq2](std::size_t aPos1, std::size_t aPos2) {
        return RunAt(seq1, aPos1, seq2, aPos2);
    };
    TWindowPick pick;
    // Border cells carry the whole run that starts there, beyond the window if need be.
    for (std::size_t row = M; row-- > 0;) {
        cell(row, M - 1) = runAt(pos1 + row, pos2 + M - 1);
    }
    for (std::size_t col = M - 1; col-- > 0;) {
        cell(M - 1, col) = runAt(pos1 + M - 1, pos2 + col);
    }
    // Each inner cell is 1 for a match, plus the best score in the column to its right
    // below it, or in the row below it to its right. Those maxima are kept as running
    // maxima (colMaxBelow[c]: column c over the rows below the current one) instead of
    // being rescanned per cell; the scores are the same.
    for (std::size_t col = 0; col < M; ++col) {
        colMaxBelow[col] = cell(M - 1, col);
    }
    for (std::size_t row = M - 1; row-- > 0;) {
        const char c1 = pos1 + row == 0 ? '\0' : seq1[pos1 + row];
        const char* const s2 = seq2.data() + pos2;
        uint32_t* const here = &cell(row, 0);
        const uint32_t* const below = &cell(row + 1, 0);
        uint32_t rowBelowMax = below[M - 1];
        for (std::size_t col = M - 1; col-- > 0;) {
            const uint32_t columnMax = colMaxBelow[col + 1];
            here[col] = (Bit4Match(c1, s2[col]) ? 1U : 0U) + std::max(rowBelowMax, columnMax);
            // Column col + 1 is done with the rows below: now it takes in this row.
            colMaxBelow[col + 1] = std::max(columnMax, here[col + 1]);
            rowBelowMax = std::max(rowBelowMax, below[col]);
        }
        colMaxBelow[0] = std::max(colMaxBelow[0], here[0]);
    }
    // Pick along the main diagonal of the window: the best cell of the rest of the row,
    // then of the rest of the column; only a strictly greater score replaces the pick.
    // When the best cell starts no run itself, the pick goes one step further down.
    for (std::size_t row = 0, col = 0; row < M && col < M; ++row, ++col) {
        pick = {cell(row, col), row, col, 0};
        for (std::size_t col1 = col + 1; col1 < M; ++col1) {
            if (cell(row, col1) > pick.MaxVal) {
                pick = {cell(row, col1), row, col1, 0};
            }
        }
        for (std::size_t row1 = row; row1 < M; ++row1) {
            if (cell(row1, col) > pick.MaxVal) {
                pick = {cell(row1, col), row1, col, 0};
            }
        }
        if (pick.MaxVal == 0) {
            break;
        }
        pick.Length = runAt(pos1 + pick.Row, pos2 + pick.Col);
        if (pick.Length > 0) {
            break;
        }
    }
    return pick;
}

bool WalkWindows(std::string_view seq1,
                 std::size_t seq1Len,
                 std::string_view seq2,
                 std::size_t seq2Len,
                 std::size_t M,
                 int64_t aStart1,
                 int64_t aStart2,
                 bool ALeftToRight,
                 TSequenceDiagonalArray& Adiagonals,
                 std::vector<uint32_t>& aMatrix,
                 std::vector<uint32_t>& aColumnMaxBelow,
                 TChainBound* aBound,
                 TStopPoll& aPoll)
{
    aMatrix.resize(M * M);
    aColumnMaxBelow.resize(M);
    const std::size_t firstNew = Adiagonals.size();
    std::size_t pos1 = 0;
    std::size_t pos2 = 0;
    std::size_t matchingRow = 0;
    std::size_t matchingCol = 0;
    uint32_t maxVal = 0;
    do {
        aPoll.Step();
        TWindowPick pick;
        if (M != 8 || !PickWindowOf8(seq1, pos1, seq2, pos2, pick)) {
            pick = PickWindow(seq1, pos1, seq2, pos2, M, aMatrix.data(), aColumnMaxBelow.data());
        }
        maxVal = pick.MaxVal;
        matchingRow = pick.Row;
        matchingCol = pick.Col;
        if (maxVal == 0 || pick.Length == 0) {
            break;
        }
        {
            const uint32_t diagonalLength = pick.Length;
            // Positions in the working strings are 1-based here; map them to the whole
            // inputs, from the reversed regions when walking backwards.
            const auto start1 = static_cast<int64_t>(pos1 + matchingRow);
            const auto start2 = static_cast<int64_t>(pos2 + matchingCol);
            if (ALeftToRight) {
                Adiagonals.push_back(
                    {aStart1 + start1 - 1, aStart2 + start2 - 1, diagonalLength, false});
            } else {
                Adiagonals.push_back(
                    {aStart1 + static_cast<int64_t>(seq1Len) - start1 + 1 - diagonalLength,
                     aStart2 + static_cast<int64_t>(seq2Len) - start2 + 1 - diagonalLength,
                     diagonalLength, false});
            }
            if (aBound != nullptr) {
                // The first region position is index 1: in front of it lies the main run.
                aBound->Matched += diagonalLength;
                aBound->Skipped += static_cast<uint64_t>(start1) - std::max<std::size_t>(pos1, 1);
            }
            pos1 += matchingRow + diagonalLength;
            pos2 += matchingCol + diagonalLength;
        }
        if (aBound != nullptr) {
            // A run ends at the latest on the last region position, so pos1 <= seq1Len + 1.
            const std::size_t left1 = seq1Len + 1 - std::min(pos1, seq1Len + 1);
            const std::size_t left2 = seq2Len + 1 - std::min(pos2, seq2Len + 1);
            if (aBound->Below(std::min(left1, left2))) {
                return false;
            }
        }
    } while (maxVal != 0 && pos1 + matchingRow < seq1Len && pos2 + matchingCol < seq2Len);

    if (!ALeftToRight) {
        // Found from the region ends backwards: put them in ascending order.
        std::reverse(Adiagonals.begin() + static_cast<std::ptrdiff_t>(firstNew), Adiagonals.end());
    }
    return true;
}

void BuildWorkingString(
    std::string& aOut, std::string_view aRegion, bool aReverse, char aPad, std::size_t aPads)
{
    aOut.assign(1, '\0');
    if (aReverse) {
        aOut.append(aRegion.rbegin(), aRegion.rend());
    } else {
        aOut.append(aRegion);
    }
    aOut.append(aPads, aPad);
}

std::size_t WindowSize(uint32_t AMatrixSize, std::size_t aSeq1Len, std::size_t aSeq2Len)
{
    return std::min<std::size_t>(AMatrixSize, std::max(aSeq1Len, aSeq2Len) + 2);
}

bool WalkLocalDiagonals(std::string_view Ainseq1,
                        std::string_view Ainseq2,
                        uint32_t Astart_seq1,
                        uint32_t ALen1,
                        uint32_t Astart_seq2,
                        uint32_t ALen2,
                        bool ALeftToRight,
                        TSequenceDiagonalArray& Adiagonals,
                        uint32_t AMatrixSize,
                        TWalkScratch& aScratch,
                        TStopPoll& aPoll,
                        TChainBound* aBound)
{
    // A window needs an inner part and a border, so below 2 there is nothing to walk.
    if (AMatrixSize < 2 || ALen1 == 0 || ALen2 == 0 || Astart_seq1 == 0 || Astart_seq2 == 0) {
        return true;
    }
    const auto region = [](std::string_view aSeq, uint32_t aStart, uint32_t aLen) {
        return aStart - 1 < aSeq.size() ? aSeq.substr(aStart - 1, aLen) : std::string_view();
    };
    const std::string_view region1 = region(Ainseq1, Astart_seq1, ALen1);
    const std::string_view region2 = region(Ainseq2, Astart_seq2, ALen2);
    if (region1.empty() || region2.empty()) {
        return true; // no window of such a region holds a match
    }
    const std::size_t M = WindowSize(AMatrixSize, region1.size(), region2.size());
    // The pads behind each region stop every run at the region's end.
    BuildWorkingString(aScratch.Seq1, region1, !ALeftToRight, EndOfSeq1, M + 1);
    BuildWorkingString(aScratch.Seq2, region2, !ALeftToRight, EndOfSeq2, M + 1);
    return WalkWindows(aScratch.Seq1, region1.size(), aScratch.Seq2, region2.size(), M, Astart_seq1,
                       Astart_seq2, ALeftToRight, Adiagonals, aScratch.Matrix,
                       aScratch.ColumnMaxBelow, aBound, aPoll);
}

} // namespace KVKernels

using namespace KVKernels;

void Bit4GetLocalDiagonals(std::string_view Ainseq1,
                           std::string_view Ainseq2,
                           uint32_t Astart_seq1,
                           uint32_t ALen1,
                           uint32_t Astart_seq2,
                           uint32_t ALen2,
                           bool ALeftToRight,
                           TSequenceDiagonalArray& Adiagonals,
                           uint32_t AMatrixSize)
{
    TWalkScratch scratch;
    const TKernelStopCheck never;
    TStopPoll poll(never);
    WalkLocalDiagonals(Ainseq1, Ainseq2, Astart_seq1, ALen1, Astart_seq2, ALen2, ALeftToRight,
                       Adiagonals, AMatrixSize, scratch, poll);
}
