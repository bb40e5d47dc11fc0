#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Nucleotide code tables and conversions.
//
// Sequences are byte strings; every character is looked up by its byte value. Three alphabets:
// - letters of sequence files (IUPAC, upper or lower case);
// - the 4-bit code: one bit per base (T 1, G 2, C 4, A 8, U as T), ambiguity letters the OR of
//   their bases, 0 for anything that is not a nucleotide. Two codes match when their AND is not 0.
//   A "Bit4 string" holds one such code per byte, at the positions of the source letters;
// - the 2-bit code: A 3, C 2, G 1, everything else 0. A k-mer value is eight 2-bit codes in a
//   uint16, the first letter in the two most significant bits.

extern std::array<uint8_t, 256> CharToBit4ByteLookUp;
extern std::array<uint8_t, 256> CharToBit2ByteLookUp;
// The k-mer value of the reverse complement of every k-mer value.
extern std::array<uint16_t, 65536> RevCompOfKmer;

// The character at position i of one string is the complement of the one at position i of the
// other. Upper case only, no U.
inline constexpr std::string_view NormalNucleotide = "ACMGRSVTWYHKDBN";
inline constexpr std::string_view ComplementaryNucleotide = "TGKCYSBAWRDMHVN";

// Fills the three tables. Runs once at start-up before anything else; afterwards the tables are
// read-only and shared by all threads. Calling it again is harmless.
void InitializeLookUpTables();

inline uint8_t Bit8CharToBit2ByteIndexed(char AChar)
{
    return CharToBit2ByteLookUp[static_cast<uint8_t>(AChar)];
}

// The Bit4 string of Aseq: same length, each byte the 4-bit code of the letter at that position.
std::string Bit8StringToBit4String(std::string_view Aseq);

// The complement letter of AChar; "-" for anything without one (lower case, U, gaps, ...).
char Bit8CharToComplementaryBit8Char(char AChar);

// The reverse complement of Aseq, letter by letter through Bit8CharToComplementaryBit8Char.
// Callers upper-case the text first, since lower-case letters complement to "-".
std::string Bit8StringToBit8RevCompString(std::string_view Aseq);

// Aseq reversed; works on any bytes (letters or Bit4 codes).
std::string BitAnyReverseString(std::string_view Aseq);

// The 1-based position of the first aCh in S; 0 when there is none.
uint32_t BitAnyFastPosCh(char aCh, std::string_view S);

// Alignment kernels on Bit4 strings.
//
// Two characters match when the AND of their bytes is not 0, so a code matches every code that
// shares a base with it, and 0 matches nothing. Besides the codes 0 to 15 the kernels put a few
// marker bytes into their working copies, chosen so that every match and non-match stays as if
// the markers were the 16-bit characters U+0010, U+0020 and U+20AC compared by their low bytes,
// and every exact comparison as if they were compared in full:
// - 0x10 (after sequence 1 of a window walk, around the longer sequence of Bit4GlobalGetLCS) and
//   0x20 (after sequence 2, around the shorter sequence) match no code and not each other, so
//   every run stops at a sequence end; neither equals a code, so no probe containing one is found;
// - 0xAC masks N (15) in the shorter sequence of Bit4GlobalGetLCS: it equals no code, so it never
//   seeds, but its low bits 0xC still extend a run against every code with A or C (C, Y, S, B,
//   A, W, R, D, M, H, V, N) and stop it against T, G, K, 0 and 0x10; it would match 0x20, but
//   both lie in the shorter sequence and never face each other;
// - position 0 of a window stands for no character and holds 0, which matches nothing.
// Inputs are expected to hold only the codes 0 to 15. Other bytes never cause a read outside the
// strings, but the results are then of no use.

// Asked by the long loops of the alignment kernels, every few thousand steps, whether the work
// is still wanted; a kernel that is told to stop returns promptly with no result. A default
// check never stops. The callable it was made from must outlive it.
class TKernelStopCheck
{
public:
    TKernelStopCheck() = default;
    template <typename TCallable>
    explicit TKernelStopCheck(const TCallable& aCallable)
        : fContext(&aCallable)
        , fAsk([](const void* aContext) { return (*static_cast<const TCallable*>(aContext))(); })
    {
    }

    bool StopRequested() const { return fAsk != nullptr && fAsk(fContext); }

private:
    const void* fContext = nullptr;
    bool (*fAsk)(const void*) = nullptr;
};

// One run of matching positions at a fixed offset between two sequences.
struct TSequenceDiagonal
{
    int64_t p1 = 0;          // 1-based start in sequence 1
    int64_t p2 = 0;          // 1-based start in sequence 2
    uint32_t l = 0;          // number of positions
    bool isUpStream = false; // carried along, never set

    bool operator==(const TSequenceDiagonal&) const = default;
};
using TSequenceDiagonalArray = std::vector<TSequenceDiagonal>;

// Finds one long common run of Seq1 and Seq2 by seed and extend (not an exhaustive search):
// probes of the shorter sequence, growing by one character after every hit, are looked up by
// exact equality (first occurrence only) in the longer one and extended both ways by the match
// rule. Of equal-length runs the last one found wins. Seq1 counts as the longer sequence when the
// lengths are equal. A seed is found by equality, so it may pair a 0 with a 0; the extensions
// never do.
// Pos1, Pos2: 1-based start of the run in Seq1 and Seq2; MaxOverlapLength: its length. Without any
// run MaxOverlapLength is 0 and both positions are 0xFFFFFFFF (0 - 1), so test the length.
// LeftToRight false searches from the sequence ends (the first occurrence of a probe is then the
// one nearest the ends); positions still come back forward. AllowNsInLCS false keeps N (15) of
// the shorter sequence out of the seeds, while it still extends runs against codes with A or C.
void Bit4GlobalGetLCS(std::string_view Seq1,
                      std::string_view Seq2,
                      uint32_t& Pos1,
                      uint32_t& Pos2,
                      uint32_t& MaxOverlapLength,
                      bool LeftToRight,
                      bool AllowNsInLCS);

// The chain of diagonals between the query AString1 and the candidate AString2 (reverse
// complemented by the caller if need be), ordered along both sequences, each one starting after
// the previous one ends in both. The main run of Bit4GlobalGetLCS anchors the chain; windows of
// AMatrixSize x AMatrixSize positions walk from it to the sequence starts and to the ends.
// DiagonalSimilarity: matched positions over the span of the chain in sequence 1, in percent; 0
// when no chain is built.
// Empty result when the main run is shorter than AMinLCSLength (or missing), when AMatrixSize is
// below 2, and when the similarity is below AMinMatchPercent (DiagonalSimilarity then keeps the
// computed value; equality keeps the chain).
// aStop is asked along the way; when it stops the search the result is empty and
// DiagonalSimilarity 0.
TSequenceDiagonalArray Bit4DiagonalFinder(std::string_view AString1,
                                          std::string_view AString2,
                                          uint32_t AMinLCSLength,
                                          float AMinMatchPercent,
                                          uint16_t AMatrixSize,
                                          float& DiagonalSimilarity,
                                          const TKernelStopCheck& aStop = {});

// Walks ALen1 positions of Ainseq1 from the 1-based Astart_seq1 against ALen2 positions of
// Ainseq2 from Astart_seq2 (regions end early at the string ends) and appends the diagonals it
// finds to Adiagonals in ascending order, positions relative to the whole strings. ALeftToRight
// false walks from the region ends towards their starts. Each window of AMatrixSize positions
// scores its cells by the best chain of matches leaving them down and to the right and takes the
// run at the best cell nearest its top-left corner; a window without any match ends the walk.
// Appends nothing when AMatrixSize is below 2, a length is 0 or a start is 0.
void Bit4GetLocalDiagonals(std::string_view Ainseq1,
                           std::string_view Ainseq2,
                           uint32_t Astart_seq1,
                           uint32_t ALen1,
                           uint32_t Astart_seq2,
                           uint32_t ALen2,
                           bool ALeftToRight,
                           TSequenceDiagonalArray& Adiagonals,
                           uint32_t AMatrixSize);

// Scratch memory of TQueryDiagonalFinder::Find: one per thread, reused by every call.
struct TDiagonalFinderScratch
{
    std::string Framed;              // the framed candidate of the common-run search
    std::string Seq2;                // the candidate's working string of a window walk
    std::vector<uint32_t> ProbeHead; // the probe chains of a candidate longer than the query
    std::vector<uint32_t> ProbeNext;
    std::vector<uint32_t> Matrix;
    std::vector<uint32_t> ColumnMaxBelow;
};

// Bit4DiagonalFinder of one query (AString1) against many candidates, with the query's working
// forms (its framed copy with the probe lookup of the common-run search, its padded forward and
// reversed forms for the window walks) made once. Immutable after construction: any number of
// threads may call Find at once, each with its own scratch.
class TQueryDiagonalFinder
{
public:
    TQueryDiagonalFinder(std::string_view AString1,
                         uint32_t AMinLCSLength,
                         float AMinMatchPercent,
                         uint16_t AMatrixSize);
    ~TQueryDiagonalFinder();
    TQueryDiagonalFinder(const TQueryDiagonalFinder&) = delete;
    TQueryDiagonalFinder& operator=(const TQueryDiagonalFinder&) = delete;

    // Sets aResult to Bit4DiagonalFinder(AString1, AString2, ...) and returns true when it is not
    // empty. A chain is given up as soon as it provably stays below AMinMatchPercent (the query
    // positions skipped between its diagonals already outweigh all that the rest could match);
    // the result is then empty, as it would be in full, but DiagonalSimilarity holds the bound
    // that proved it, which lies below AMinMatchPercent and is at least the exact similarity. In
    // every other case DiagonalSimilarity is the exact one. aStop is asked along the way; when it
    // stops the search, the result is empty, DiagonalSimilarity 0 and the return value false.
    bool Find(std::string_view AString2,
              TSequenceDiagonalArray& aResult,
              float& DiagonalSimilarity,
              TDiagonalFinderScratch& aScratch,
              const TKernelStopCheck& aStop = {}) const;

private:
    struct TPrepared;
    // Find from the prepared forms, for candidates whose positions fit in 32 bits. Leaves by an
    // exception of its own, which Find catches, when aStop stops the search.
    bool FindPrepared(std::string_view AString2,
                      TSequenceDiagonalArray& aResult,
                      float& DiagonalSimilarity,
                      TDiagonalFinderScratch& aScratch,
                      const TKernelStopCheck& aStop) const;

    std::unique_ptr<const TPrepared> fPrepared;
};
