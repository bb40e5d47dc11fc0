#pragma once

#include "query/KV_DBQuery.h"
#include "query/KV_QueryEntry.h"

#include <cstdint>
#include <string_view>

// Local mode: a hit is the best-scoring stretch of a read against the query instead of the whole
// overlap that the chain of diagonals spans.
//
// The stretch is found in two steps:
// 1. Realignment in a band around the chain: a banded local (Smith-Waterman) alignment with
//    affine gap costs (SeqAn) over the diagonals that the chain's matches touch, widened on each
//    side by BandMargin diagonals (and by 1 % of the overlap for long overlaps), so that a real
//    deletion becomes one gap where the chain ends on the wrong diagonal and scatters gaps.
// 2. X-drop clipping of that alignment: walking its columns, a stretch ends where its running
//    score falls XDrop below its best or to 0; the best-scoring stretch is kept, from its first
//    column to the column of its best score. One bad column (a mismatch costs 2) never ends a
//    stretch of good ones, a long stretch of unrelated sequence always does.
//
// Scores: a match +1, a mismatch -2 (plain equality of the upper-case characters, as the identity
// counts them), a gap of n columns -(3 + (n - 1)); the usual nucleotide scheme with a break-even
// identity of 67 % for mismatches only.
struct TLocalScheme
{
    static constexpr int32_t Match = 1;
    static constexpr int32_t Mismatch = -2;
    static constexpr int32_t GapOpen = -3;   // the first column of a gap
    static constexpr int32_t GapExtend = -1; // every further column of it
    static constexpr int32_t XDrop = 40;
    static constexpr int32_t BandMargin = 16;
};

// The best-scoring stretch of one hit. Positions are 1-based and inclusive, on the query and on
// the database sequence as aligned (reverse complemented when the hit is on the reverse strand).
struct TLocalStretch
{
    // The whole sequences in one frame, with the gaps of the stretch; outside the stretch the
    // sequences continue without gaps.
    TAlignedSequences Alignment;
    uint32_t Start1 = 0;
    uint32_t End1 = 0;
    uint32_t Start2 = 0;
    uint32_t End2 = 0;
    int64_t Score = 0;
};

// The best-scoring stretch of aChain (an alignment of the upper-case query and database sequence
// as TQueryAligner makes it), realigned in the band around its matches. False when the chain
// holds no match or no stretch scores above 0.
bool FindLocalStretch(const TAlignedSequences& aChain, TLocalStretch& aStretch);

// Sets Matches, Mismatches, GapCount1, GapCount2 and Identity of aEntry as GetIdentity counts
// them, over the columns of the stretch only, and the stretch fields of aEntry.
void SetLocalFigures(const TLocalStretch& aStretch, TQueryEntry& aEntry);

// The first and last column of the frame of aEntry that its figures describe: the stretch of a
// local hit, the whole overlap of both strings otherwise. first > last when there is none.
struct TReportedColumns
{
    int64_t First = 0;
    int64_t Last = -1;
};
TReportedColumns ReportedColumns(const TQueryEntry& aEntry);
