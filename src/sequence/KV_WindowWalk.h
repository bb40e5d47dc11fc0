#pragma once

// The window walk of the diagonal chain: windows of M x M positions walking from a run to the
// ends of a region, each scored cell by cell, with the 8 x 8 lanes beside the plain form.
// Internal to src/sequence.

#include "sequence/KV_KernelBasics.h"

#include <string>
#include <vector>

namespace KVKernels {

// Working memory of the window walk, allocated once and reused by every window and region of
// one diagonal search.
struct TWalkScratch
{
    std::string Seq1;
    std::string Seq2;
    std::vector<uint32_t> Matrix;
    std::vector<uint32_t> ColumnMaxBelow;
};

// What a chain can still reach while it is being built, so that a chain that cannot reach the
// minimum is given up before its walks end.
//
// The finished chain's similarity is float(double(D) / double(S) * 100), where D is the sum of
// its lengths and S = last.p1 + last.l - first.p1 its span in sequence 1. Its diagonals are
// ordered and apart in sequence 1, so S = D + K, K being the sequence-1 positions between
// neighbouring diagonals. The walks only add diagonals: the walk before the main run adds them
// in front of it, each one in front of the one added before, and the walk after the run adds
// them behind it; a gap, once counted in Skipped, stays in the chain. Every position of a
// diagonal still to come lies in a part of both sequences that no walk has reached yet, so the
// finished chain has D = Matched + x with x <= P, P the smaller of the two unwalked parts summed
// over the regions (the rest of the region being walked plus Later), and K >= Skipped. As
// t / (t + k) grows with t and falls with k, D / S <= best / (best + Skipped) with best =
// Matched + P. Computed the same way (double division, times 100, to float) each rounding
// step is monotone and never reverses the order of two exact values, so the rounded bound is at
// least the rounded similarity: when the minimum is above the bound, it is above the finished
// chain's similarity too, and the chain would be emptied. A minimum equal to the bound gives up
// nothing (the chain at the minimum is kept), nor does a minimum of 0 (the local mode passes 0,
// as it takes the chain of any similarity) or a NaN minimum, both never above the bound.
struct TChainBound
{
    float MinMatchPercent = 0;
    uint64_t Matched = 0; // positions on the diagonals taken so far, the main run included
    uint64_t Skipped = 0; // sequence-1 positions between neighbouring diagonals so far
    uint64_t Later = 0;   // the most that the regions not yet walked can add
    float Similarity = 0; // the bound that fell below the minimum
    bool GivenUp = false; // set with Similarity

    // True when even the best completion stays below the minimum (see above).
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
            GivenUp = true;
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

// The run of matching positions starting at seq1[aPos1] / seq2[aPos2]; 0 at index 0 of seq1 and
// beyond either string. Most cells of a walk start no run at all, so the first pair is tested
// before the run is measured.
inline uint32_t
RunAt(std::string_view seq1, std::size_t aPos1, std::string_view seq2, std::size_t aPos2)
{
    if (aPos1 == 0 || aPos1 >= seq1.size() || aPos2 >= seq2.size() ||
        !Bit4Match(seq1[aPos1], seq2[aPos2])) {
        return 0;
    }
    return 1 + static_cast<uint32_t>(RunLength(seq1, aPos1 + 1, seq2, aPos2 + 1));
}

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
                   TWindowPick& aPick);

// One window of M x M of the walk at pos1 / pos2, filled, scored and picked cell by cell in
// matrix (M x M) with colMaxBelow (M): the plain form of every window size, and the
// twin of PickWindowOf8.
TWindowPick PickWindow(std::string_view seq1,
                       std::size_t pos1,
                       std::string_view seq2,
                       std::size_t pos2,
                       std::size_t M,
                       uint32_t* matrix,
                       uint32_t* colMaxBelow);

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
                 TStopPoll& aPoll);

// The working string of one walk region: index 0 holds 0 (no character), then the region,
// reversed when asked, then aPads pad characters.
void BuildWorkingString(
    std::string& aOut, std::string_view aRegion, bool aReverse, char aPad, std::size_t aPads);

// Once both the last row and the last column of every window lie in the pads, a larger window
// only adds cells that hold 0 and are never picked: the walk is the same. So huge sizes cost no
// more than this.
std::size_t WindowSize(uint32_t AMatrixSize, std::size_t aSeq1Len, std::size_t aSeq2Len);

// Bit4GetLocalDiagonals with the walk's scratch memory and a stop poll. With aBound it gives up,
// returning false, as WalkWindows does; otherwise it returns true.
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
                        TChainBound* aBound = nullptr);

} // namespace KVKernels
