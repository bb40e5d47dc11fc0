#include "sequence/KV_CommonRun.h"
#include "sequence/KV_SequenceHandler.h"
#include "sequence/KV_WindowWalk.h"

#include <algorithm>

using namespace KVKernels;

namespace {

// The chain of Bit4DiagonalFinder before the similarity test; empty when the main run is too
// short. With aBound (its minimum set, the rest 0) the walks give up as soon as the chain
// provably stays below the minimum: the chain is then empty and aBound->Similarity holds the
// bound. Throws TKernelStopped when aPoll says so.
TSequenceDiagonalArray DiagonalChain(std::string_view AString1,
                                     std::string_view AString2,
                                     uint32_t AMinLCSLength,
                                     uint16_t AMatrixSize,
                                     TStopPoll& aPoll,
                                     TChainBound* aBound = nullptr)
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
            return true;
        }
        return WalkLocalDiagonals(AString1, AString2, Start1, Len1, Start2, Len2, LeftToRight,
                                  result, AMatrixSize, scratch, aPoll, aBound);
    };

    // The region after the main run is walked only when at least two positions remain in both
    // sequences.
    const uint64_t after1 = uint64_t{mainLCSPos1} + mainLCSLength;
    const uint64_t after2 = uint64_t{mainLCSPos2} + mainLCSLength;
    const bool walkAfter = AString1.size() > after1 && AString2.size() > after2;
    if (aBound != nullptr) {
        aBound->Matched = mainLCSLength;
        aBound->Later =
            walkAfter ? std::min(AString1.size() - after1 + 1, AString2.size() - after2 + 1) : 0;
    }
    if (mainLCSPos1 > 1 && mainLCSPos2 > 1 &&
        !RecurseDiagonals(1, mainLCSPos1 - 1, 1, mainLCSPos2 - 1, false)) {
        result.clear();
        return result;
    }
    result.push_back({mainLCSPos1, mainLCSPos2, mainLCSLength, false});
    if (aBound != nullptr) {
        aBound->Later = 0;
    }
    if (walkAfter && !RecurseDiagonals(static_cast<uint32_t>(after1),
                                       static_cast<uint32_t>(AString1.size() - after1 + 1),
                                       static_cast<uint32_t>(after2),
                                       static_cast<uint32_t>(AString2.size() - after2 + 1), true)) {
        result.clear();
    }
    return result;
}

// Matched positions over the span of a non-empty chain in sequence 1, in percent: the
// similarity of Bit4DiagonalFinder.
float ChainSimilarity(const TSequenceDiagonalArray& aChain)
{
    uint32_t diagsum = 0;
    for (const auto& d : aChain) {
        diagsum += d.l;
    }
    const int64_t span = aChain.back().p1 + aChain.back().l - aChain.front().p1;
    return static_cast<float>(static_cast<double>(diagsum) / static_cast<double>(span) * 100.0);
}

} // namespace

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
    DiagonalSimilarity = ChainSimilarity(result);
    if (AMinMatchPercent > DiagonalSimilarity) {
        result.clear();
    }
    return result;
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
        FrameShorter(Shorter, AString1, false, false);
        // Behind the query every walk needs M + 1 pads, and M is at most the matrix size.
        const std::size_t pads = std::size_t{AMatrixSize} + 1;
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
    std::string Shorter; // the query framed as the shorter sequence, N masked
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
    if (AString2.size() > MaxLCSLength || query.size() > MaxLCSLength) {
        TStopPoll poll(aStop);
        TChainBound bound;
        bound.MinMatchPercent = q.MinMatchPercent;
        try {
            aResult = DiagonalChain(query, AString2, q.MinLCSLength, q.MatrixSize, poll, &bound);
        } catch (const TKernelStopped&) {
            aResult.clear();
            return false;
        }
        if (bound.GivenUp) {
            DiagonalSimilarity = bound.Similarity;
            return false;
        }
        if (aResult.empty()) {
            return false;
        }
        DiagonalSimilarity = ChainSimilarity(aResult);
        if (q.MinMatchPercent > DiagonalSimilarity) {
            aResult.clear();
        }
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

    TFramedRun run;
    std::string& framed = aScratch.Framed;
    const std::size_t length2 = AString2.size();
    if (length2 <= query.size()) {
        // The candidate framed as the shorter sequence, N masked, its probes looked up in the
        // query's tables.
        framed.resize(length2 + 2);
        framed[0] = EndOfSeq2;
        for (std::size_t i = 0; i < length2; ++i) {
            framed[i + 1] = AString2[i] == Bit4N ? MaskedN : AString2[i];
        }
        framed[length2 + 1] = EndOfSeq2;
        TProbeWork work;
        work.Budget = TProbeWork::BudgetFor(length2);
        run = FramedCommonRun(
            q.Longer, framed,
            [&q, &poll, &work](std::string_view aProbe, bool& aNoZero) {
                return q.Finder.Find(aProbe, aNoZero, work, poll);
            },
            poll);
    } else {
        // The candidate is the longer sequence: the query's probes are looked up in it, and the
        // run comes back with the query's position second.
        FrameLonger(framed, AString2, false);
        TFirstOccurrenceFinder finder(framed, aScratch.ProbeHead, aScratch.ProbeNext, poll);
        const TFramedRun swapped = FramedCommonRun(
            framed, q.Shorter,
            [&finder, &poll](std::string_view aProbe, bool&) { return finder.Find(aProbe, poll); },
            poll);
        run = {swapped.Pos2, swapped.Pos1, swapped.Length};
    }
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

    DiagonalSimilarity = ChainSimilarity(aResult);
    if (q.MinMatchPercent > DiagonalSimilarity) {
        aResult.clear();
    }
    return !aResult.empty();
}
