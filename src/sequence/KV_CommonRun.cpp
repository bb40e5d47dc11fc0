/*
 * Finds the longest common run of two sequences. It frames working copies, builds a
 * first-occurrence finder on the longer one and lets FramedCommonRun probe it with pieces of the
 * shorter. The run is then mapped back to the callers' sequences and order. For a right-to-left
 * search both copies are reversed and the positions mirrored back afterwards.
 */
#include "sequence/KV_CommonRun.h"

#include <algorithm>

namespace KVKernels {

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

void FrameLonger(std::string& aOut, std::string_view aSeq, bool aReverse)
{
    aOut.clear();
    aOut.reserve(aSeq.size() + 2);
    aOut.push_back(EndOfSeq1);
    if (aReverse) {
        aOut.append(aSeq.rbegin(), aSeq.rend());
    } else {
        aOut.append(aSeq);
    }
    aOut.push_back(EndOfSeq1);
}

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
    // UINT32_MAX in both positions with length 0 is the answer when no run is found or the longer
    // input is too long.
    Pos1 = 0 - 1U;
    Pos2 = 0 - 1U;
    // The finder is built on the longer string, so the inputs may be swapped here; their positions
    // are swapped back below.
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
    FrameLonger(longer, longerIn, !LeftToRight);
    std::string shorter;
    FrameShorter(shorter, shorterIn, !LeftToRight, AllowNsInLCS);
    std::vector<uint32_t> head;
    std::vector<uint32_t> next;
    TFirstOccurrenceFinder finder(longer, head, next, aPoll);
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
            // A run at p in a reversed framed string of size L starts at L + 2 - p - best in the
            // original. Example: L 10, p 3, best 4 covers reversed 3 to 6, which is original 5 to
            // 8, and 10 + 2 - 3 - 4 = 5.
            bestPos1 = static_cast<int64_t>(longer.size()) - bestPos1 - best + 2;
            bestPos2 = static_cast<int64_t>(shorter.size()) - bestPos2 - best + 2;
        }
        if (swapping) {
            std::swap(bestPos1, bestPos2);
        }
    }
    // The leading frame character shifts every position by one, so this gives the 1-based position
    // in the unframed sequence; without a run, 0 - 1 becomes UINT32_MAX.
    Pos1 = static_cast<uint32_t>(bestPos1 - 1);
    Pos2 = static_cast<uint32_t>(bestPos2 - 1);
}

} // namespace KVKernels

using namespace KVKernels;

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
