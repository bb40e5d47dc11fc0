#include "sequence/KV_SequenceHandler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Thrown by TStopPoll when the stop check says so, and caught only at the entry points of the
// kernels, which then return no result; it never leaves this file.
struct TKernelStopped
{
};

// Counts the steps of the long loops of one kernel call and asks the stop check once every
// StopInterval steps, so that the question costs next to nothing. A step is a chain entry, a
// probe or a window; a scan of a whole text counts as one step per ScanBytesPerStep bytes.
class TStopPoll
{
public:
    explicit TStopPoll(const TKernelStopCheck& aStop)
        : fStop(aStop)
    {
    }

    static constexpr std::size_t ScanBytesPerStep = 256;

    void Step(std::size_t aSteps = 1)
    {
        fSteps += aSteps;
        if (fSteps >= StopInterval) {
            fSteps = 0;
            if (fStop.StopRequested()) {
                throw TKernelStopped{};
            }
        }
    }

private:
    static constexpr std::size_t StopInterval = 4096;
    const TKernelStopCheck& fStop;
    std::size_t fSteps = 0;
};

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
    std::size_t Find(std::string_view aProbe, TStopPoll& aPoll) const
    {
        if (aProbe.empty() || aProbe.size() > fText.size()) {
            return std::string_view::npos;
        }
        const uint32_t bucket = aProbe.size() >= KeyLength ? Bucket(aProbe.data()) : None;
        if (bucket == None) {
            aPoll.Step(fText.size() / TStopPoll::ScanBytesPerStep);
            const void* found = memmem(fText.data(), fText.size(), aProbe.data(), aProbe.size());
            return found == nullptr
                       ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(found) - fText.data());
        }
        uint32_t head;
        std::memcpy(&head, aProbe.data(), KeyLength);
        const std::size_t lastStart = fText.size() - aProbe.size();
        for (uint32_t i = fHead[bucket]; i != None && i <= lastStart; i = fNext[i]) {
            aPoll.Step();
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

// The 2-bit value (A 3, C 2, G 1, T 0 as in the k-mer values) of every single-base code; 4 for the
// other codes, 5 for bytes that are no code at all.
constexpr std::array<uint8_t, 256> TwoBitOfCode = [] {
    std::array<uint8_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = i < 16 ? 4 : 5;
    }
    table[1] = 0;
    table[2] = 1;
    table[4] = 2;
    table[8] = 3;
    return table;
}();

// The first occurrence of a probe in a query framed by EndOfSeq1, built once for all the
// probes of a whole search, so it may spend more on its tables than TFirstOccurrenceFinder.
// Probes of single-base codes (A, C, G, T: almost all of them) are looked up by the 2-bit key of
// their first 8 codes: up to 8 codes in tables of first occurrences, longer ones along the
// ascending chain of positions that start with the same 8 codes. Other probes are searched
// directly; a probe with a byte that is no code (a masked N, a frame) cannot occur, since the
// text holds nothing else apart from its frames.
class TQueryProbeFinder
{
public:
    static constexpr std::size_t KeyLength = 8;

    explicit TQueryProbeFinder(std::string_view aText)
        : fText(aText)
        , fFirst(TableOffset(KeyLength + 1), None)
        , fNext(aText.size(), None)
    {
        for (std::size_t i = aText.size(); i-- > 0;) {
            uint32_t key = 0;
            for (std::size_t k = 0; k < KeyLength && i + k < aText.size(); ++k) {
                const uint8_t code = TwoBitOfCode[static_cast<uint8_t>(aText[i + k])];
                if (code > 3) {
                    break;
                }
                key = key << 2 | code;
                uint32_t& first = fFirst[TableOffset(k + 1) + key];
                if (k + 1 == KeyLength) {
                    fNext[i] = first;
                }
                first = static_cast<uint32_t>(i);
            }
        }
    }

    // 0-based position of the first occurrence of aProbe; npos when there is none. aNoZero is
    // set when aProbe is known to hold no 0.
    std::size_t Find(std::string_view aProbe, bool& aNoZero, TStopPoll& aPoll) const
    {
        const std::size_t length = aProbe.size();
        if (length == 0 || length > fText.size()) {
            return std::string_view::npos;
        }
        const std::size_t keyLength = std::min(length, KeyLength);
        uint32_t key = 0;
        for (std::size_t k = 0; k < keyLength; ++k) {
            const uint8_t code = TwoBitOfCode[static_cast<uint8_t>(aProbe[k])];
            if (code > 3) {
                if (code > 4) {
                    return std::string_view::npos;
                }
                aPoll.Step(fText.size() / TStopPoll::ScanBytesPerStep);
                return fText.find(aProbe);
            }
            key = key << 2 | code;
        }
        aNoZero = length <= KeyLength;
        uint32_t i = fFirst[TableOffset(keyLength) + key];
        if (length <= KeyLength) {
            return i == None ? std::string_view::npos : i;
        }
        const std::size_t lastStart = fText.size() - length;
        for (; i != None && i <= lastStart; i = fNext[i]) {
            aPoll.Step();
            if (std::memcmp(fText.data() + i + KeyLength, aProbe.data() + KeyLength,
                            length - KeyLength) == 0) {
                return i;
            }
        }
        return std::string_view::npos;
    }

private:
    static constexpr uint32_t None = UINT32_MAX;

    // Start of the table of probes of aLength codes: 4 + 16 + ... entries before it.
    static constexpr std::size_t TableOffset(std::size_t aLength)
    {
        return ((std::size_t{1} << (2 * aLength)) - 4) / 3;
    }

    std::string_view fText;
    std::vector<uint32_t> fFirst; // first occurrences by length and 2-bit key
    std::vector<uint32_t> fNext;  // next position that starts with the same 8 codes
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

// What a chain can still reach while it is being built. Every sequence-1 position skipped
// between neighbouring diagonals lies inside the span over which the similarity is taken, and
// no region can add more matched positions than the shorter of its two unwalked parts holds. So
// the finished chain has a similarity of at most best / (best + Skipped), where best is Matched
// plus everything that the unwalked parts could still add.
struct TChainBound
{
    float MinMatchPercent = 0;
    uint64_t Matched = 0; // positions on the diagonals taken so far, the main run included
    uint64_t Skipped = 0; // sequence-1 positions between neighbouring diagonals so far
    uint64_t Later = 0;   // the most that the regions not yet walked can add
    float Similarity = 0; // the bound that fell below the minimum

    // True when even the best completion stays below the minimum. The bound is computed and
    // rounded exactly as the similarity of a finished chain, and every rounding step keeps the
    // order of the exact values, so a chain that would reach the minimum is never given up.
    bool Below(uint64_t aStillPossible)
    {
        if (Skipped == 0) {
            return false;
        }
        const uint64_t best = Matched + aStillPossible + Later;
        const auto similarity = static_cast<float>(static_cast<double>(best) /
                                                   static_cast<double>(best + Skipped) * 100.0);
        if (MinMatchPercent > similarity) {
            Similarity = similarity;
            return true;
        }
        return false;
    }
};

// The cell that a window of the walk picks last: its score (0 ends the walk) and the run taken
// there (length 0: none, the walk ends).
struct TWindowPick
{
    uint32_t MaxVal = 0;
    std::size_t Row = 0;
    std::size_t Col = 0;
    uint32_t Length = 0;
};

// One window of 8 x 8 of the walk, the usual size, as the scalar code of WalkWindows fills,
// scores and picks it: the first pairs of all 15 border cells tested at once, eight bytes to a
// word (only where they match is the run measured), then the scores a row at a time in 16-bit
// lanes, and the pick on those. The window's positions and the 8 after them lie inside the
// working strings. False, with nothing decided, where 16 bits might not hold a score (border
// runs beyond 32,000) or the lanes are not available.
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

// The window walk on working strings. Index 0 stands for the position in front of the region
// and matches nothing, whatever seq1 holds there (so seq1 may be a view into a longer string);
// seq2[0] is 0. Indices 1 to the lengths hold the regions, followed by at least M + 1 pads
// (EndOfSeq1 behind sequence 1, EndOfSeq2 behind sequence 2). The diagonals go to Adiagonals
// mapped to the whole inputs, whose regions start at aStart1 and aStart2. With aBound, the walk
// gives up and returns false as soon as the chain provably stays below the bound's minimum.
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
    uint32_t* const matrix = aMatrix.data();
    uint32_t* const colMaxBelow = aColumnMaxBelow.data();
    const auto cell = [matrix, M](std::size_t aRow, std::size_t aCol) -> uint32_t& {
        return matrix[aRow * M + aCol];
    };
    // Most cells of a walk start no run at all, so the first pair is tested before the run is
    // measured.
    const auto runAt = [seq1, seq2](std::size_t aPos1, std::size_t aPos2) -> uint32_t {
        if (aPos1 == 0 || aPos1 >= seq1.size() || aPos2 >= seq2.size() ||
            !Bit4Match(seq1[aPos1], seq2[aPos2])) {
            return 0;
        }
        return 1 + static_cast<uint32_t>(RunLength(seq1, aPos1 + 1, seq2, aPos2 + 1));
    };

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
                    here[col] =
                        (Bit4Match(c1, s2[col]) ? 1U : 0U) + std::max(rowBelowMax, columnMax);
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

// The working string of one walk region: index 0 holds 0 (no character), then the region,
// reversed when asked, then aPads pad characters.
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

// Once both the last row and the last column of every window lie in the pads, a larger window
// only adds cells that hold 0 and are never picked: the walk is the same. So huge sizes cost no
// more than this.
std::size_t WindowSize(uint32_t AMatrixSize, std::size_t aSeq1Len, std::size_t aSeq2Len)
{
    return std::min<std::size_t>(AMatrixSize, std::max(aSeq1Len, aSeq2Len) + 2);
}

void WalkLocalDiagonals(std::string_view Ainseq1,
                        std::string_view Ainseq2,
                        uint32_t Astart_seq1,
                        uint32_t ALen1,
                        uint32_t Astart_seq2,
                        uint32_t ALen2,
                        bool ALeftToRight,
                        TSequenceDiagonalArray& Adiagonals,
                        uint32_t AMatrixSize,
                        TWalkScratch& aScratch,
                        TStopPoll& aPoll)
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
    if (region1.empty() || region2.empty()) {
        return; // no window of such a region holds a match
    }
    const std::size_t M = WindowSize(AMatrixSize, region1.size(), region2.size());
    // The pads behind each region stop every run at the region's end.
    BuildWorkingString(aScratch.Seq1, region1, !ALeftToRight, EndOfSeq1, M + 1);
    BuildWorkingString(aScratch.Seq2, region2, !ALeftToRight, EndOfSeq2, M + 1);
    WalkWindows(aScratch.Seq1, region1.size(), aScratch.Seq2, region2.size(), M, Astart_seq1,
                Astart_seq2, ALeftToRight, Adiagonals, aScratch.Matrix, aScratch.ColumnMaxBelow,
                nullptr, aPoll);
}

// The common run of Bit4GlobalGetLCS, found in its framed working copies: longerSeq with the
// finder built on it, shorterSeq with N already masked as asked. Positions are 1-based in the
// framed strings; Pos1 is 0 when no run was found.
struct TFramedRun
{
    int64_t Pos1 = 0; // in the longer sequence
    int64_t Pos2 = 0; // in the shorter sequence
    uint32_t Length = 0;
};

// aFind(aProbe, aNoZero) gives the 0-based position of the first occurrence of aProbe (a
// non-empty part of shorterSeq) in longerSeq, npos when there is none, and may set aNoZero when it
// knows that aProbe holds no 0.
template <typename TFind>
TFramedRun FramedCommonRun(std::string_view longerSeq,
                           std::string_view shorterSeq,
                           TFind aFind,
                           TStopPoll& aPoll)
{
    const auto shorterLen = static_cast<int64_t>(shorterSeq.size());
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
        aPoll.Step();
        // The probe: fewer characters at the end of the string, none beyond it.
        const std::string_view textToFind =
            posInShorterSeq <= shorterLen
                ? shorterSeq.substr(static_cast<std::size_t>(posInShorterSeq - 1), patternLength)
                : std::string_view();
        int64_t posInLongerSeq = 0;
        bool noZero = false;
        const std::size_t found =
            textToFind.empty() ? std::string_view::npos : aFind(textToFind, noZero);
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
                    noZero || std::memchr(textToFind.data(), 0, textToFind.size()) == nullptr;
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

    TFramedRun run;
    if (bestPos1 > 0) {
        run = {bestPos1, bestPos2, best};
    }
    return run;
}

// The framed shorter sequence of the common-run search: N (15) masked unless allowed.
void FrameShorter(std::string& aOut, std::string_view aSeq, bool aReverse, bool AllowNsInLCS)
{
    aOut.clear();
    aOut.reserve(aSeq.size() + 2);
    aOut.push_back(EndOfSeq2);
    if (aReverse) {
        aOut.append(aSeq.rbegin(), aSeq.rend());
    } else {
        aOut.append(aSeq);
    }
    aOut.push_back(EndOfSeq2);
    if (!AllowNsInLCS) {
        std::replace(aOut.begin(), aOut.end(), Bit4N, MaskedN);
    }
}

// Longest sequence whose framed positions still fit in 32 bits.
constexpr std::size_t MaxLCSLength = UINT32_MAX - 2;

// Bit4GlobalGetLCS, asking aPoll along the way.
void GlobalGetLCS(std::string_view Seq1,
                  std::string_view Seq2,
                  uint32_t& Pos1,
                  uint32_t& Pos2,
                  uint32_t& MaxOverlapLength,
                  bool LeftToRight,
                  bool AllowNsInLCS,
                  TStopPoll& aPoll)
{
    MaxOverlapLength = 0;
    Pos1 = 0 - 1U;
    Pos2 = 0 - 1U;
    const bool swapping = Seq1.size() < Seq2.size();
    const std::string_view longerIn = swapping ? Seq2 : Seq1;
    const std::string_view shorterIn = swapping ? Seq1 : Seq2;
    // Positions are 32-bit; longer inputs cannot be answered.
    if (longerIn.size() > MaxLCSLength) {
        return;
    }

    // Framed working copies: the frames match nothing in the other string, so every extension
    // stops at the sequence ends.
    std::string longer;
    longer.reserve(longerIn.size() + 2);
    longer.push_back(EndOfSeq1);
    if (LeftToRight) {
        longer.append(longerIn);
    } else {
        longer.append(longerIn.rbegin(), longerIn.rend());
    }
    longer.push_back(EndOfSeq1);
    std::string shorter;
    FrameShorter(shorter, shorterIn, !LeftToRight, AllowNsInLCS);
    const TFirstOccurrenceFinder finder(longer);
    const TFramedRun run = FramedCommonRun(
        longer, shorter,
        [&finder, &aPoll](std::string_view aProbe, bool&) { return finder.Find(aProbe, aPoll); },
        aPoll);

    int64_t bestPos1 = run.Pos1;
    int64_t bestPos2 = run.Pos2;
    if (bestPos1 > 0) {
        const uint32_t best = run.Length;
        MaxOverlapLength = best;
        if (!LeftToRight) {
            bestPos1 = static_cast<int64_t>(longer.size()) - bestPos1 - best + 2;
            bestPos2 = static_cast<int64_t>(shorter.size()) - bestPos2 - best + 2;
        }
        if (swapping) {
            std::swap(bestPos1, bestPos2);
        }
    }
    Pos1 = static_cast<uint32_t>(bestPos1 - 1);
    Pos2 = static_cast<uint32_t>(bestPos2 - 1);
}

// The chain of Bit4DiagonalFinder before the similarity test; empty when the main run is too
// short. Throws TKernelStopped when aPoll says so.
TSequenceDiagonalArray DiagonalChain(std::string_view AString1,
                                     std::string_view AString2,
                                     uint32_t AMinLCSLength,
                                     uint16_t AMatrixSize,
                                     TStopPoll& aPoll)
{
    TSequenceDiagonalArray result;
    uint32_t mainLCSPos1 = 0;
    uint32_t mainLCSPos2 = 0;
    uint32_t mainLCSLength = 0;
    GlobalGetLCS(AString1, AString2, mainLCSPos1, mainLCSPos2, mainLCSLength, true, false, aPoll);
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
                           AMatrixSize, scratch, aPoll);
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

    return result;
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
    const TKernelStopCheck never;
    TStopPoll poll(never);
    GlobalGetLCS(Seq1, Seq2, Pos1, Pos2, MaxOverlapLength, LeftToRight, AllowNsInLCS, poll);
}

TSequenceDiagonalArray Bit4DiagonalFinder(std::string_view AString1,
                                          std::string_view AString2,
                                          uint32_t AMinLCSLength,
                                          float AMinMatchPercent,
                                          uint16_t AMatrixSize,
                                          float& DiagonalSimilarity,
                                          const TKernelStopCheck& aStop)
{
    DiagonalSimilarity = 0;
    TSequenceDiagonalArray result;
    if (AMatrixSize < 2) {
        return result;
    }
    TStopPoll poll(aStop);
    try {
        result = DiagonalChain(AString1, AString2, AMinLCSLength, AMatrixSize, poll);
    } catch (const TKernelStopped&) {
        result.clear();
        return result;
    }
    if (result.empty()) {
        return result;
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
    const TKernelStopCheck never;
    TStopPoll poll(never);
    WalkLocalDiagonals(Ainseq1, Ainseq2, Astart_seq1, ALen1, Astart_seq2, ALen2, ALeftToRight,
                       Adiagonals, AMatrixSize, scratch, poll);
}

// The query's working forms. Finder looks into Longer, so the object is never copied or moved.
struct TQueryDiagonalFinder::TPrepared
{
    TPrepared(std::string_view AString1,
              uint32_t AMinLCSLength,
              float AMinMatchPercent,
              uint16_t AMatrixSize)
        : Query(AString1)
        , Longer(FramedLonger(AString1))
        , Finder(Longer)
        , MinLCSLength(AMinLCSLength)
        , MinMatchPercent(AMinMatchPercent)
        , MatrixSize(AMatrixSize)
    {
        // Behind the query every walk needs M + 1 pads, and M is at most the query length + 2
        // whenever the candidate is not longer than the query.
        const std::size_t pads = WindowSize(AMatrixSize, AString1.size(), 0) + 1;
        Forward.assign(AString1);
        Forward.append(pads, EndOfSeq1);
        Backward.assign(AString1.rbegin(), AString1.rend());
        Backward.append(pads, EndOfSeq1);
    }

    static std::string FramedLonger(std::string_view aSeq)
    {
        std::string framed;
        framed.reserve(aSeq.size() + 2);
        framed.push_back(EndOfSeq1);
        framed.append(aSeq);
        framed.push_back(EndOfSeq1);
        return framed;
    }

    const std::string Query;
    const std::string Longer; // the query framed as the longer sequence of the run search
    const TQueryProbeFinder Finder;
    const uint32_t MinLCSLength;
    const float MinMatchPercent;
    const uint16_t MatrixSize;
    std::string Forward;  // the query followed by pads, for walks after the main run
    std::string Backward; // the query reversed, followed by pads, for walks before it
};

TQueryDiagonalFinder::TQueryDiagonalFinder(std::string_view AString1,
                                           uint32_t AMinLCSLength,
                                           float AMinMatchPercent,
                                           uint16_t AMatrixSize)
    : fPrepared(std::make_unique<TPrepared>(AString1, AMinLCSLength, AMinMatchPercent, AMatrixSize))
{
}

TQueryDiagonalFinder::~TQueryDiagonalFinder() = default;

bool TQueryDiagonalFinder::Find(std::string_view AString2,
                                TSequenceDiagonalArray& aResult,
                                float& DiagonalSimilarity,
                                TDiagonalFinderScratch& aScratch,
                                const TKernelStopCheck& aStop) const
{
    const TPrepared& q = *fPrepared;
    const std::string_view query = q.Query;
    DiagonalSimilarity = 0;
    aResult.clear();
    if (q.MatrixSize < 2) {
        return false;
    }
    // The prepared forms serve only when the query is the longer sequence of the run search.
    if (AString2.size() > query.size() || query.size() > MaxLCSLength) {
        aResult = Bit4DiagonalFinder(query, AString2, q.MinLCSLength, q.MinMatchPercent,
                                     q.MatrixSize, DiagonalSimilarity, aStop);
        return !aResult.empty();
    }
    try {
        return FindPrepared(AString2, aResult, DiagonalSimilarity, aScratch, aStop);
    } catch (const TKernelStopped&) {
        aResult.clear();
        DiagonalSimilarity = 0;
        return false;
    }
}

bool TQueryDiagonalFinder::FindPrepared(std::string_view AString2,
                                        TSequenceDiagonalArray& aResult,
                                        float& DiagonalSimilarity,
                                        TDiagonalFinderScratch& aScratch,
                                        const TKernelStopCheck& aStop) const
{
    TStopPoll poll(aStop);
    const TPrepared& q = *fPrepared;
    const std::string_view query = q.Query;

    // The candidate framed as the shorter sequence, N masked.
    const std::size_t length2 = AString2.size();
    std::string& framed = aScratch.Shorter;
    framed.resize(length2 + 2);
    framed[0] = EndOfSeq2;
    for (std::size_t i = 0; i < length2; ++i) {
        framed[i + 1] = AString2[i] == Bit4N ? MaskedN : AString2[i];
    }
    framed[length2 + 1] = EndOfSeq2;
    const std::string_view shorter = framed;
    const TFramedRun run = FramedCommonRun(
        q.Longer, shorter,
        [&q, &poll](std::string_view aProbe, bool& aNoZero) {
            return q.Finder.Find(aProbe, aNoZero, poll);
        },
        poll);
    if (run.Pos1 == 0 || run.Length < q.MinLCSLength) {
        return false;
    }
    const auto mainLCSPos1 = static_cast<uint32_t>(run.Pos1 - 1);
    const auto mainLCSPos2 = static_cast<uint32_t>(run.Pos2 - 1);
    const uint32_t mainLCSLength = run.Length;

    const std::size_t before1 = mainLCSPos1 - 1;
    const std::size_t before2 = mainLCSPos2 - 1;
    const bool walkBefore = mainLCSPos1 > 1 && mainLCSPos2 > 1;
    const uint64_t after1 = uint64_t{mainLCSPos1} + mainLCSLength;
    const uint64_t after2 = uint64_t{mainLCSPos2} + mainLCSLength;
    const bool walkAfter = query.size() > after1 && AString2.size() > after2;
    const std::size_t afterLen1 = walkAfter ? query.size() - after1 + 1 : 0;
    const std::size_t afterLen2 = walkAfter ? AString2.size() - after2 + 1 : 0;

    TChainBound bound;
    bound.MinMatchPercent = q.MinMatchPercent;
    bound.Matched = mainLCSLength;
    bound.Later = std::min(afterLen1, afterLen2);
    const auto givenUp = [&] {
        aResult.clear();
        DiagonalSimilarity = bound.Similarity;
        return false;
    };
    if (walkBefore) {
        // Sequence 1 is a view of the reversed query whose index 0 is the first position of the
        // main run; the walk treats index 0 as no character.
        const std::size_t M = WindowSize(q.MatrixSize, before1, before2);
        BuildWorkingString(aScratch.Seq2, AString2.substr(0, before2), true, EndOfSeq2, M + 1);
        if (!WalkWindows(std::string_view(q.Backward).substr(query.size() - 1 - before1), before1,
                         aScratch.Seq2, before2, M, 1, 1, false, aResult, aScratch.Matrix,
                         aScratch.ColumnMaxBelow, &bound, poll)) {
            return givenUp();
        }
    }
    aResult.push_back({mainLCSPos1, mainLCSPos2, mainLCSLength, false});
    if (walkAfter) {
        bound.Later = 0;
        // Index 0 of this view is the last position of the main run.
        const std::size_t M = WindowSize(q.MatrixSize, afterLen1, afterLen2);
        BuildWorkingString(aScratch.Seq2, AString2.substr(after2 - 1), false, EndOfSeq2, M + 1);
        if (!WalkWindows(std::string_view(q.Forward).substr(after1 - 2), afterLen1, aScratch.Seq2,
                         afterLen2, M, static_cast<int64_t>(after1), static_cast<int64_t>(after2),
                         true, aResult, aScratch.Matrix, aScratch.ColumnMaxBelow, &bound, poll)) {
            return givenUp();
        }
    }

    uint32_t diagsum = 0;
    for (const auto& d : aResult) {
        diagsum += d.l;
    }
    const int64_t span = aResult.back().p1 + aResult.back().l - aResult.front().p1;
    DiagonalSimilarity =
        static_cast<float>(static_cast<double>(diagsum) / static_cast<double>(span) * 100.0);
    if (q.MinMatchPercent > DiagonalSimilarity) {
        aResult.clear();
    }
    return !aResult.empty();
}
