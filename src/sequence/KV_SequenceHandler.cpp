#include "sequence/KV_SequenceHandler.h"

#include <algorithm>
#include <bit>
#include <cstring>

std::array<uint8_t, 256> CharToBit4ByteLookUp{};
std::array<uint8_t, 256> CharToBit2ByteLookUp{};
std::array<uint16_t, 65536> RevCompOfKmer{};

namespace {

constexpr uint8_t Bit4T = 1;
constexpr uint8_t Bit4G = 2;
constexpr uint8_t Bit4C = 4;
constexpr uint8_t Bit4A = 8;

void SetBothCases(std::array<uint8_t, 256>& aTable, char aUpper, uint8_t aCode)
{
    aTable[static_cast<uint8_t>(aUpper)] = aCode;
    aTable[static_cast<uint8_t>(aUpper - 'A' + 'a')] = aCode;
}

// Built once for the reverse complement: the complement letter of every byte.
std::array<char, 256> ComplementTable()
{
    std::array<char, 256> table;
    table.fill('-');
    for (std::size_t i = 0; i < ComplementaryNucleotide.size(); ++i) {
        table[static_cast<uint8_t>(ComplementaryNucleotide[i])] = NormalNucleotide[i];
    }
    return table;
}

const std::array<char, 256> gComplement = ComplementTable();

} // namespace

void InitializeLookUpTables()
{
    CharToBit4ByteLookUp.fill(0);
    const struct
    {
        char Letter;
        uint8_t Code;
    } bit4Codes[] = {
        {'T', Bit4T},
        {'U', Bit4T},
        {'G', Bit4G},
        {'K', Bit4G | Bit4T},
        {'C', Bit4C},
        {'Y', Bit4C | Bit4T},
        {'S', Bit4C | Bit4G},
        {'B', Bit4C | Bit4G | Bit4T},
        {'A', Bit4A},
        {'W', Bit4A | Bit4T},
        {'R', Bit4A | Bit4G},
        {'D', Bit4A | Bit4G | Bit4T},
        {'M', Bit4A | Bit4C},
        {'H', Bit4A | Bit4C | Bit4T},
        {'V', Bit4A | Bit4C | Bit4G},
        {'N', Bit4A | Bit4C | Bit4G | Bit4T},
    };
    for (const auto& entry : bit4Codes) {
        SetBothCases(CharToBit4ByteLookUp, entry.Letter, entry.Code);
    }

    CharToBit2ByteLookUp.fill(0);
    SetBothCases(CharToBit2ByteLookUp, 'A', 3);
    SetBothCases(CharToBit2ByteLookUp, 'C', 2);
    SetBothCases(CharToBit2ByteLookUp, 'G', 1);

    for (uint32_t kmer = 0; kmer < RevCompOfKmer.size(); ++kmer) {
        uint32_t revComp = 0;
        for (int group = 0; group < 8; ++group) {
            const uint32_t code = (kmer >> (2 * group)) & 3;
            revComp = (revComp << 2) | (3 - code);
        }
        RevCompOfKmer[kmer] = static_cast<uint16_t>(revComp);
    }
}

std::string Bit8StringToBit4String(std::string_view Aseq)
{
    std::string result(Aseq.size(), '\0');
    std::transform(Aseq.begin(), Aseq.end(), result.begin(), [](char c) {
        return static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(c)]);
    });
    return result;
}

char Bit8CharToComplementaryBit8Char(char AChar)
{
    return gComplement[static_cast<uint8_t>(AChar)];
}

std::string Bit8StringToBit8RevCompString(std::string_view Aseq)
{
    std::string result(Aseq.size(), '\0');
    std::transform(Aseq.rbegin(), Aseq.rend(), result.begin(),
                   [](char c) { return gComplement[static_cast<uint8_t>(c)]; });
    return result;
}

std::string BitAnyReverseString(std::string_view Aseq)
{
    return std::string(Aseq.rbegin(), Aseq.rend());
}

uint32_t BitAnyFastPosCh(char aCh, std::string_view S)
{
    const auto pos = S.find(aCh);
    return pos == std::string_view::npos ? 0 : static_cast<uint32_t>(pos + 1);
}

namespace {

// The tables are filled before main() as well, so that no caller can meet them empty; the
// host's explicit call at start-up then changes nothing.
const bool gTablesFilled = (InitializeLookUpTables(), true);

} // namespace

namespace {

constexpr char EndOfSeq1 = '\x10';
constexpr char EndOfSeq2 = '\x20';
constexpr char MaskedN = '\xAC';
constexpr char Bit4N = 15;

inline bool Bit4Match(char a, char b)
{
    return (static_cast<uint8_t>(a) & static_cast<uint8_t>(b)) != 0;
}

// The high bit of every byte of aWord that is 0, and no other bit.
inline uint64_t ZeroBytes(uint64_t aWord)
{
    constexpr uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((aWord & lows) + lows) | aWord | lows);
}

// Number of matching positions from a[aFrom] / b[bFrom] onwards, stopping at the first
// non-match or at the end of either string. Compares eight positions at a time: a position
// matches when the AND of its two bytes is not 0, so the first zero byte of the ANDed words ends
// the run.
std::size_t RunLength(std::string_view a, std::size_t aFrom, std::string_view b, std::size_t bFrom)
{
    if (aFrom >= a.size() || bFrom >= b.size()) {
        return 0;
    }
    const std::size_t limit = std::min(a.size() - aFrom, b.size() - bFrom);
    const char* pa = a.data() + aFrom;
    const char* pb = b.data() + bFrom;
    std::size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (k + 8 <= limit) {
            uint64_t wa;
            uint64_t wb;
            std::memcpy(&wa, pa + k, 8);
            std::memcpy(&wb, pb + k, 8);
            const uint64_t zeros = ZeroBytes(wa & wb);
            if (zeros != 0) {
                return k + static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
            }
            k += 8;
        }
    }
    while (k < limit && Bit4Match(pa[k], pb[k])) {
        ++k;
    }
    return k;
}

// Number of matching positions in front of a[aBefore] / b[bBefore], going backwards, stopping
// at the first non-match or at the start of either string.
std::size_t
RunLengthBackwards(std::string_view a, std::size_t aBefore, std::string_view b, std::size_t bBefore)
{
    const std::size_t limit = std::min(aBefore, bBefore);
    const char* pa = a.data() + aBefore;
    const char* pb = b.data() + bBefore;
    std::size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (k + 8 <= limit) {
            uint64_t wa;
            uint64_t wb;
            std::memcpy(&wa, pa - k - 8, 8);
            std::memcpy(&wb, pb - k - 8, 8);
            const uint64_t zeros = ZeroBytes(wa & wb);
            if (zeros != 0) {
                return k + static_cast<std::size_t>(std::countl_zero(zeros)) / 8;
            }
            k += 8;
        }
    }
    while (k < limit && Bit4Match(pa[-1 - static_cast<std::ptrdiff_t>(k)],
                                  pb[-1 - static_cast<std::ptrdiff_t>(k)])) {
        ++k;
    }
    return k;
}

// The first occurrence of a probe in one text, for the many probes of one search in the same
// text. Every position whose next four bytes are codes (below 16) is chained, in ascending
// order, under a hash of those four codes; a probe starting with four codes only visits the
// positions of its chain and compares each in full. Shorter probes, and probes starting with
// other bytes, are searched directly.
class TFirstOccurrenceFinder
{
public:
    explicit TFirstOccurrenceFinder(std::string_view aText)
        : fText(aText)
        , fHead(BucketCount, None)
        , fNext(aText.size(), None)
    {
        for (std::size_t i = aText.size() >= KeyLength ? aText.size() - KeyLength + 1 : 0;
             i-- > 0;) {
            const uint32_t bucket = Bucket(aText.data() + i);
            if (bucket != None) {
                fNext[i] = fHead[bucket];
                fHead[bucket] = static_cast<uint32_t>(i);
            }
        }
    }

    // 0-based position of the first occurrence of aProbe; npos when there is none or aProbe is
    // empty.
    std::size_t Find(std::string_view aProbe) const
    {
        if (aProbe.empty() || aProbe.size() > fText.size()) {
            return std::string_view::npos;
        }
        const uint32_t bucket = aProbe.size() >= KeyLength ? Bucket(aProbe.data()) : None;
        if (bucket == None) {
            const void* found = memmem(fText.data(), fText.size(), aProbe.data(), aProbe.size());
            return found == nullptr
                       ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(found) - fText.data());
        }
        uint32_t head;
        std::memcpy(&head, aProbe.data(), KeyLength);
        const std::size_t lastStart = fText.size() - aProbe.size();
        for (uint32_t i = fHead[bucket]; i != None && i <= lastStart; i = fNext[i]) {
            uint32_t candidate;
            std::memcpy(&candidate, fText.data() + i, KeyLength);
            if (candidate == head &&
                std::memcmp(fText.data() + i + KeyLength, aProbe.data() + KeyLength,
                            aProbe.size() - KeyLength) == 0) {
                return i;
            }
        }
        return std::string_view::npos;
    }

private:
    static constexpr std::size_t KeyLength = 4;
    static constexpr uint32_t BucketBits = 12;
    static constexpr uint32_t BucketCount = 1U << BucketBits;
    static constexpr uint32_t None = UINT32_MAX;

    static uint32_t Bucket(const char* aBytes)
    {
        uint32_t word;
        std::memcpy(&word, aBytes, KeyLength);
        if ((word & 0xF0F0F0F0U) != 0) {
            return None;
        }
        const uint32_t key = word | (word >> 12); // the four codes packed into 16 bits
        return ((key & 0xFFFFU) * 0x9E3779B1U) >> (32 - BucketBits);
    }

    std::string_view fText;
    std::vector<uint32_t> fHead;
    std::vector<uint32_t> fNext;
};

// Working memory of the window walk, allocated once and reused by every window and region of
// one diagonal search.
struct TWalkScratch
{
    std::string Seq1;
    std::string Seq2;
    std::vector<uint32_t> Matrix;
    std::vector<uint32_t> ColumnMaxBelow;
};

void WalkLocalDiagonals(std::string_view Ainseq1,
                        std::string_view Ainseq2,
                        uint32_t Astart_seq1,
                        uint32_t ALen1,
                        uint32_t Astart_seq2,
                        uint32_t ALen2,
                        bool ALeftToRight,
                        TSequenceDiagonalArray& Adiagonals,
                        uint32_t AMatrixSize,
                        TWalkScratch& aScratch)
{
    // A window needs an inner part and a border, so below 2 there is nothing to walk.
    if (AMatrixSize < 2 || ALen1 == 0 || ALen2 == 0 || Astart_seq1 == 0 || Astart_seq2 == 0) {
        return;
    }
    const auto region = [](std::string_view aSeq, uint32_t aStart, uint32_t aLen) {
        return aStart - 1 < aSeq.size() ? aSeq.substr(aStart - 1, aLen) : std::string_view();
    };
    const std::string_view region1 = region(Ainseq1, Astart_seq1, ALen1);
    const std::string_view region2 = region(Ainseq2, Astart_seq2, ALen2);
    const std::size_t seq1Len = region1.size();
    const std::size_t seq2Len = region2.size();
    if (seq1Len == 0 || seq2Len == 0) {
        return; // no window of such a region holds a match
    }

    // Once both the last row and the last column of every window lie in the pads, a larger
    // window only adds cells that hold 0 and are never picked: the walk is the same. So huge
    // sizes cost no more than this.
    const std::size_t M = std::min<std::size_t>(AMatrixSize, std::max(seq1Len, seq2Len) + 2);

    // Index = 1-based position; index 0 stands for no character and holds 0, which matches
    // nothing. The pads behind each region stop every run at the region's end.
    const auto buildWorking = [M](std::string& aOut, std::string_view aRegion, bool aReverse,
                                  char aPad) {
        aOut.assign(1, '\0');
        if (aReverse) {
            aOut.append(aRegion.rbegin(), aRegion.rend());
        } else {
            aOut.append(aRegion);
        }
        aOut.append(M + 1, aPad);
    };
    buildWorking(aScratch.Seq1, region1, !ALeftToRight, EndOfSeq1);
    buildWorking(aScratch.Seq2, region2, !ALeftToRight, EndOfSeq2);
    const std::string_view seq1 = aScratch.Seq1;
    const std::string_view seq2 = aScratch.Seq2;

    aScratch.Matrix.resize(M * M);
    aScratch.ColumnMaxBelow.resize(M);
    uint32_t* const matrix = aScratch.Matrix.data();
    uint32_t* const colMaxBelow = aScratch.ColumnMaxBelow.data();
    const auto cell = [matrix, M](std::size_t aRow, std::size_t aCol) -> uint32_t& {
        return matrix[aRow * M + aCol];
    };
    const auto runAt = [seq1, seq2](std::size_t aPos1, std::size_t aPos2) {
        return static_cast<uint32_t>(RunLength(seq1, aPos1, seq2, aPos2));
    };

    const std::size_t firstNew = Adiagonals.size();
    std::size_t pos1 = 0;
    std::size_t pos2 = 0;
    std::size_t matchingRow = 0;
    std::size_t matchingCol = 0;
    uint32_t maxVal = 0;
    do {
        // Border cells carry the whole run that starts there, beyond the window if need be.
        for (std::size_t row = M; row-- > 0;) {
            cell(row, M - 1) = runAt(pos1 + row, pos2 + M - 1);
        }
        for (std::size_t col = M; col-- > 0;) {
            cell(M - 1, col) = runAt(pos1 + M - 1, pos2 + col);
        }
        for (std::size_t row = 0; row + 1 < M; ++row) {
            const char c1 = seq1[pos1 + row];
            for (std::size_t col = 0; col + 1 < M; ++col) {
                cell(row, col) = Bit4Match(c1, seq2[pos2 + col]) ? 1 : 0;
            }
        }
        // Each inner cell adds the best score in the column to its right below it, or in the
        // row below it to its right. Those maxima are kept as running maxima instead of being
        // rescanned per cell; the scores are the same.
        for (std::size_t col = 0; col < M; ++col) {
            colMaxBelow[col] = cell(M - 1, col);
        }
        for (std::size_t row = M - 1; row-- > 0;) {
            uint32_t rowBelowMax = cell(row + 1, M - 1);
            for (std::size_t col = M - 1; col-- > 0;) {
                cell(row, col) += std::max(rowBelowMax, colMaxBelow[col + 1]);
                rowBelowMax = std::max(rowBelowMax, cell(row + 1, col));
            }
            for (std::size_t col = 0; col < M; ++col) {
                colMaxBelow[col] = std::max(colMaxBelow[col], cell(row, col));
            }
        }

        // Pick along the main diagonal of the window: the best cell of the rest of the row,
        // then of the rest of the column; only a strictly greater score replaces the pick.
        bool taken = false;
        for (std::size_t row = 0, col = 0; row < M && col < M; ++row, ++col) {
            maxVal = cell(row, col);
            matchingRow = row;
            matchingCol = col;
            for (std::size_t col1 = col + 1; col1 < M; ++col1) {
                if (cell(row, col1) > maxVal) {
                    maxVal = cell(row, col1);
                    matchingRow = row;
                    matchingCol = col1;
                }
            }
            for (std::size_t row1 = row; row1 < M; ++row1) {
                if (cell(row1, col) > maxVal) {
                    maxVal = cell(row1, col);
                    matchingRow = row1;
                    matchingCol = col;
                }
            }
            if (maxVal == 0) {
                break;
            }
            const uint32_t diagonalLength = runAt(pos1 + matchingRow, pos2 + matchingCol);
            if (diagonalLength == 0) {
                continue; // the best cell starts no run itself: try one step further down
            }
            // Positions in the working strings are 1-based here; map them to the whole
            // inputs, from the reversed regions when walking backwards.
            const auto start1 = static_cast<int64_t>(pos1 + matchingRow);
            const auto start2 = static_cast<int64_t>(pos2 + matchingCol);
            if (ALeftToRight) {
                Adiagonals.push_back(
                    {Astart_seq1 + start1 - 1, Astart_seq2 + start2 - 1, diagonalLength, false});
            } else {
                Adiagonals.push_back(
                    {Astart_seq1 + static_cast<int64_t>(seq1Len) - start1 + 1 - diagonalLength,
                     Astart_seq2 + static_cast<int64_t>(seq2Len) - start2 + 1 - diagonalLength,
                     diagonalLength, false});
            }
            pos1 += matchingRow + diagonalLength;
            pos2 += matchingCol + diagonalLength;
            taken = true;
            break;
        }
        if (!taken) {
            break;
        }
    } while (maxVal != 0 && pos1 + matchingRow < seq1Len && pos2 + matchingCol < seq2Len);

    if (!ALeftToRight) {
        // Found from the region ends backwards: put them in ascending order.
        std::reverse(Adiagonals.begin() + static_cast<std::ptrdiff_t>(firstNew), Adiagonals.end());
    }
}

} // namespace

void Bit4GlobalGetLCS(std::string_view Seq1,
                      std::string_view Seq2,
                      uint32_t& Pos1,
                      uint32_t& Pos2,
                      uint32_t& MaxOverlapLength,
                      bool LeftToRight,
                      bool AllowNsInLCS)
{
    MaxOverlapLength = 0;
    Pos1 = 0 - 1U;
    Pos2 = 0 - 1U;
    const bool swapping = Seq1.size() < Seq2.size();
    const std::string_view longerIn = swapping ? Seq2 : Seq1;
    const std::string_view shorterIn = swapping ? Seq1 : Seq2;
    // Positions are 32-bit; longer inputs cannot be answered.
    if (longerIn.size() > UINT32_MAX - 2) {
        return;
    }

    // Framed working copies: the frames match nothing in the other string, so every extension
    // stops at the sequence ends.
    const auto frame = [LeftToRight](std::string_view aSeq, char aFrame) {
        std::string framed;
        framed.reserve(aSeq.size() + 2);
        framed.push_back(aFrame);
        if (LeftToRight) {
            framed.append(aSeq);
        } else {
            framed.append(aSeq.rbegin(), aSeq.rend());
        }
        framed.push_back(aFrame);
        return framed;
    };
    const std::string longer = frame(longerIn, EndOfSeq1);
    std::string shorter = frame(shorterIn, EndOfSeq2);
    if (!AllowNsInLCS) {
        std::replace(shorter.begin(), shorter.end(), Bit4N, MaskedN);
    }
    const std::string_view longerSeq = longer;
    const std::string_view shorterSeq = shorter;
    const auto longerLen = static_cast<int64_t>(longerSeq.size());
    const auto shorterLen = static_cast<int64_t>(shorterSeq.size());
    const TFirstOccurrenceFinder finder(longerSeq);

    // All positions 1-based in the framed strings.
    uint32_t best = 1;
    uint32_t stepSize = 1;
    uint32_t patternLength = 1;
    int64_t bestPos1 = 0;
    int64_t bestPos2 = 0;
    int64_t posInShorterSeq = 2;
    struct
    {
        bool Reusable = false;
        int64_t Diagonal = 0; // position in the longer minus position in the shorter sequence
        int64_t Start = 0;    // first and last position in the shorter sequence
        int64_t End = 0;
    } lastRun;
    do {
        // The probe: fewer characters at the end of the string, none beyond it.
        const std::string_view textToFind =
            posInShorterSeq <= shorterLen
                ? shorterSeq.substr(static_cast<std::size_t>(posInShorterSeq - 1), patternLength)
                : std::string_view();
        int64_t posInLongerSeq = 0;
        const std::size_t found = finder.Find(textToFind);
        if (found != std::string_view::npos) {
            posInLongerSeq = static_cast<int64_t>(found) + 1;
        }
        if (posInLongerSeq > 0) {
            int64_t l = patternLength;
            const int64_t diagonal = posInLongerSeq - posInShorterSeq;
            if (lastRun.Reusable && diagonal == lastRun.Diagonal &&
                posInShorterSeq >= lastRun.Start &&
                posInShorterSeq + patternLength - 1 <= lastRun.End) {
                // A probe inside the run found last, on its diagonal: every position of that
                // run matches and the positions around it do not, so the extensions would end
                // exactly where they ended then.
                posInShorterSeq = lastRun.Start;
                posInLongerSeq = lastRun.Start + diagonal;
                l = lastRun.End - lastRun.Start + 1;
            } else {
                // The seed was found by equality; a 0 in it faces a 0, which is no match, so a
                // later probe inside this run could not extend across it.
                const bool seedMatches =
                    std::memchr(textToFind.data(), 0, textToFind.size()) == nullptr;
                l += static_cast<int64_t>(
                    RunLength(longerSeq, static_cast<std::size_t>(posInLongerSeq + l - 1),
                              shorterSeq, static_cast<std::size_t>(posInShorterSeq + l - 1)));
                const auto back = static_cast<int64_t>(
                    RunLengthBackwards(longerSeq, static_cast<std::size_t>(posInLongerSeq - 1),
                                       shorterSeq, static_cast<std::size_t>(posInShorterSeq - 1)));
                posInLongerSeq -= back;
                posInShorterSeq -= back;
                l += back;
                lastRun = {seedMatches && textToFind.size() == patternLength, diagonal,
                           posInShorterSeq, posInShorterSeq + l - 1};
            }
            if (l >= best) {
                best = static_cast<uint32_t>(l);
                bestPos1 = posInLongerSeq;
                bestPos2 = posInShorterSeq;
            }
            ++patternLength;
            stepSize = (2 * patternLength) / 3;
        }
        posInShorterSeq += stepSize;
    } while (posInShorterSeq <= shorterLen - best + stepSize);

    if (bestPos1 > 0) {
        MaxOverlapLength = best;
        if (!LeftToRight) {
            bestPos1 = longerLen - bestPos1 - best + 2;
            bestPos2 = shorterLen - bestPos2 - best + 2;
        }
        if (swapping) {
            std::swap(bestPos1, bestPos2);
        }
    }
    Pos1 = static_cast<uint32_t>(bestPos1 - 1);
    Pos2 = static_cast<uint32_t>(bestPos2 - 1);
}

TSequenceDiagonalArray Bit4DiagonalFinder(std::string_view AString1,
                                          std::string_view AString2,
                                          uint32_t AMinLCSLength,
                                          float AMinMatchPercent,
                                          uint16_t AMatrixSize,
                                          float& DiagonalSimilarity)
{
    DiagonalSimilarity = 0;
    TSequenceDiagonalArray result;
    if (AMatrixSize < 2) {
        return result;
    }
    uint32_t mainLCSPos1 = 0;
    uint32_t mainLCSPos2 = 0;
    uint32_t mainLCSLength = 0;
    Bit4GlobalGetLCS(AString1, AString2, mainLCSPos1, mainLCSPos2, mainLCSLength, true, false);
    if (mainLCSLength < AMinLCSLength || mainLCSLength == 0) {
        return result;
    }

    TWalkScratch scratch;
    const auto RecurseDiagonals = [&](uint32_t Start1, uint32_t Len1, uint32_t Start2,
                                      uint32_t Len2, bool LeftToRight) {
        if (Len1 == 0 || Len2 == 0) {
            return;
        }
        WalkLocalDiagonals(AString1, AString2, Start1, Len1, Start2, Len2, LeftToRight, result,
                           AMatrixSize, scratch);
    };

    if (mainLCSPos1 > 1 && mainLCSPos2 > 1) {
        RecurseDiagonals(1, mainLCSPos1 - 1, 1, mainLCSPos2 - 1, false);
    }
    result.push_back({mainLCSPos1, mainLCSPos2, mainLCSLength, false});
    // The region after the main run is walked only when at least two positions remain in both
    // sequences.
    const uint64_t after1 = uint64_t{mainLCSPos1} + mainLCSLength;
    const uint64_t after2 = uint64_t{mainLCSPos2} + mainLCSLength;
    if (AString1.size() > after1 && AString2.size() > after2) {
        RecurseDiagonals(static_cast<uint32_t>(after1),
                         static_cast<uint32_t>(AString1.size() - after1 + 1),
                         static_cast<uint32_t>(after2),
                         static_cast<uint32_t>(AString2.size() - after2 + 1), true);
    }

    uint32_t diagsum = 0;
    for (const auto& d : result) {
        diagsum += d.l;
    }
    const int64_t span = result.back().p1 + result.back().l - result.front().p1;
    DiagonalSimilarity =
        static_cast<float>(static_cast<double>(diagsum) / static_cast<double>(span) * 100.0);
    if (AMinMatchPercent > DiagonalSimilarity) {
        result.clear();
    }
    return result;
}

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
    WalkLocalDiagonals(Ainseq1, Ainseq2, Astart_seq1, ALen1, Astart_seq2, ALen2, ALeftToRight,
                       Adiagonals, AMatrixSize, scratch);
}
