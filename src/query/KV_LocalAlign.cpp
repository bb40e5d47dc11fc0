/*
 * Narrows a chained alignment to its best local stretch and rewrites a hit's figures for it.
 * FindLocalStretch strips the gaps from both strings, centres a band on the diagonals of the
 * chain's matching columns, runs SeqAn's banded local alignment and trims the result with
 * BestStretch's X-drop scan, returning the stretch in a new frame with 1-based positions.
 * SetLocalFigures counts that stretch into an entry, and ReportedColumns gives the frame columns a
 * hit's text treats as reported.
 */
#include "query/KV_LocalAlign.h"

#include <algorithm>
#include <limits>
#include <seqan/align.h>
#include <string>

namespace {

constexpr char GapChar = '-';

// One gapped string of a SeqAn alignment row, from its first to its last aligned column.
std::string RowText(seqan::Gaps<seqan::CharString>& aRow)
{
    std::string text;
    text.reserve(seqan::length(aRow));
    // localAlignment clips each row to its aligned part, so this walks only the local alignment's
    // columns.
    for (auto it = seqan::begin(aRow); it != seqan::end(aRow); ++it) {
        text += seqan::isGap(it) ? GapChar : static_cast<char>(*it);
    }
    return text;
}

int32_t NonGaps(std::string_view aText)
{
    return static_cast<int32_t>(
        aText.size() - static_cast<std::size_t>(std::count(aText.begin(), aText.end(), GapChar)));
}

// The columns [First, Last] (0-based) of the best stretch of aText1/aText2 under X-drop.
struct TColumnRange
{
    std::size_t First = 0;
    std::size_t Last = 0;
    int64_t Score = 0;
};

// Rescores the gapped rows column by column and keeps the best segment; only a strictly higher
// peak replaces best, so ties keep the earlier one.
TColumnRange BestStretch(std::string_view aText1, std::string_view aText2)
{
    TColumnRange best;
    int64_t score = 0;
    int64_t peak = 0;
    std::size_t start = 0;
    std::size_t peakColumn = 0;
    // 1 while a gap runs in sequence 1, 2 in sequence 2, 0 otherwise.
    int gapIn = 0;
    for (std::size_t c = 0; c < aText1.size(); ++c) {
        const char a = aText1[c];
        const char b = aText2[c];
        if (a == GapChar || b == GapChar) {
            const int gap = a == GapChar ? 1 : 2;
            // A gap continuing in the same sequence costs GapExtend; one after a match or after a
            // gap in the other sequence costs GapOpen.
            score += gap == gapIn ? TLocalScheme::GapExtend : TLocalScheme::GapOpen;
            gapIn = gap;
        } else {
            score += a == b ? TLocalScheme::Match : TLocalScheme::Mismatch;
            gapIn = 0;
        }
        // The stretch ends at the running peak, so columns that lowered the score after it are
        // left out.
        if (score > peak) {
            peak = score;
            peakColumn = c;
            if (peak > best.Score) {
                best = {start, peakColumn, peak};
            }
        }
        // Once the score is no longer positive or falls more than XDrop under its peak, the
        // segment ends and a new one starts after this column.
        if (score <= 0 || score < peak - TLocalScheme::XDrop) {
            score = 0;
            peak = 0;
            start = c + 1;
            gapIn = 0;
        }
    }
    return best;
}

} // namespace

bool FindLocalStretch(const TAlignedSequences& aChain, TLocalStretch& aStretch)
{
    const std::string& s1 = aChain.AlignedSequence1;
    const std::string& s2 = aChain.AlignedSequence2;
    std::string sequence1;
    std::string sequence2;
    sequence1.reserve(s1.size());
    sequence2.reserve(s2.size());
    std::copy_if(s1.begin(), s1.end(), std::back_inserter(sequence1),
                 [](char c) { return c != GapChar; });
    std::copy_if(s2.begin(), s2.end(), std::back_inserter(sequence2),
                 [](char c) { return c != GapChar; });

    // The diagonals (query position minus database position) of the chain's matches.
    const int64_t o1 = aChain.Offset1;
    const int64_t o2 = aChain.Offset2;
    // A string covers frame columns Offset+1 to Offset+size; first and last bound the columns both
    // fill, and position1/position2 start as the 0-based sequence indices of column first.
    const int64_t first = std::max(o1, o2) + 1;
    const int64_t last =
        std::min(o1 + static_cast<int64_t>(s1.size()), o2 + static_cast<int64_t>(s2.size()));
    int64_t position1 =
        NonGaps(std::string_view(s1).substr(0, std::max<int64_t>(first - o1 - 1, 0)));
    int64_t position2 =
        NonGaps(std::string_view(s2).substr(0, std::max<int64_t>(first - o2 - 1, 0)));
    int64_t lowest = std::numeric_limits<int64_t>::max();
    int64_t highest = std::numeric_limits<int64_t>::min();
    for (int64_t column = first; column <= last; ++column) {
        const char a = s1[static_cast<std::size_t>(column - o1 - 1)];
        const char b = s2[static_cast<std::size_t>(column - o2 - 1)];
        if (a != GapChar && a == b) {
            lowest = std::min(lowest, position1 - position2);
            highest = std::max(highest, position1 - position2);
        }
        position1 += a != GapChar ? 1 : 0;
        position2 += b != GapChar ? 1 : 0;
    }
    // No matching column, as with an empty overlap, leaves no diagonal to centre the band on.
    if (lowest > highest) {
        return false;
    }
    // The band widens by one diagonal per 100 overlap columns, e.g. 450 columns add 4, and is then
    // clamped to diagonals that meet both sequences.
    const int64_t margin = TLocalScheme::BandMargin + std::max<int64_t>(last - first + 1, 0) / 100;
    const auto length1 = static_cast<int64_t>(sequence1.size());
    const auto length2 = static_cast<int64_t>(sequence2.size());
    const int64_t lower = std::max(lowest - margin, -(length2 - 1));
    const int64_t upper = std::min(highest + margin, length1 - 1);
    // SeqAn's banded alignment reads outside its matrix when the band leaves out diagonal 0, so
    // both sequences are cut to the part the band spans, which moves diagonal 0 into it.
    const int64_t cut1 = std::max<int64_t>(0, lower);
    const int64_t cut2 = std::max<int64_t>(0, -upper);
    // The cuts and stops keep only positions some diagonal in [lower, upper] can reach, and
    // cutting shifts each diagonal by cut2 - cut1; e.g. lower 5, upper 9 and lengths 100 and 80
    // give cut1 5, cut2 0, stop1 89, stop2 80 and a band of 0 to 4.
    const int64_t stop1 = std::min(length1, length2 + upper);
    const int64_t stop2 = std::min(length2, length1 - lower);

    seqan::CharString text1(
        sequence1.substr(static_cast<std::size_t>(cut1), static_cast<std::size_t>(stop1 - cut1)));
    seqan::CharString text2(
        sequence2.substr(static_cast<std::size_t>(cut2), static_cast<std::size_t>(stop2 - cut2)));
    seqan::Align<seqan::CharString> alignment;
    seqan::resize(seqan::rows(alignment), 2);
    seqan::assignSource(seqan::row(alignment, 0), text1);
    seqan::assignSource(seqan::row(alignment, 1), text2);
    const seqan::Score<int, seqan::Simple> scheme(TLocalScheme::Match, TLocalScheme::Mismatch,
                                                  TLocalScheme::GapExtend, TLocalScheme::GapOpen);
    const int score =
        seqan::localAlignment(alignment, scheme, static_cast<int>(lower - cut1 + cut2),
                              static_cast<int>(upper - cut1 + cut2));
    if (score <= 0) {
        return false;
    }
    const std::string rows1 = RowText(seqan::row(alignment, 0));
    const std::string rows2 = RowText(seqan::row(alignment, 1));
    // BestStretch keeps the best part of SeqAn's local alignment under X-drop; without a positive
    // score there is no stretch.
    const TColumnRange range = BestStretch(rows1, rows2);
    if (range.Score <= 0) {
        return false;
    }
    const std::string_view stretch1 =
        std::string_view(rows1).substr(range.First, range.Last - range.First + 1);
    const std::string_view stretch2 =
        std::string_view(rows2).substr(range.First, range.Last - range.First + 1);
    // 0-based starts of the stretch in both sequences.
    const auto start1 =
        static_cast<uint32_t>(cut1 + seqan::clippedBeginPosition(seqan::row(alignment, 0)) +
                              NonGaps(std::string_view(rows1).substr(0, range.First)));
    const auto start2 =
        static_cast<uint32_t>(cut2 + seqan::clippedBeginPosition(seqan::row(alignment, 1)) +
                              NonGaps(std::string_view(rows2).substr(0, range.First)));
    // end1 and end2 are exclusive 0-based ends, equal to the 1-based last positions; e.g. start1 9
    // and 20 bases give Start1 10 and End1 29.
    const auto end1 = start1 + static_cast<uint32_t>(NonGaps(stretch1));
    const auto end2 = start2 + static_cast<uint32_t>(NonGaps(stretch2));

    TAlignedSequences& frame = aStretch.Alignment;
    // The frame is the ungapped prefix, the gapped stretch and the ungapped suffix, so the stretch
    // begins at index start1 and start2, which SetLocalFigures relies on.
    frame.AlignedSequence1 = sequence1.substr(0, start1);
    frame.AlignedSequence1 += stretch1;
    frame.AlignedSequence1 += std::string_view(sequence1).substr(end1);
    frame.AlignedSequence2 = sequence2.substr(0, start2);
    frame.AlignedSequence2 += stretch2;
    frame.AlignedSequence2 += std::string_view(sequence2).substr(end2);
    // The shorter prefix is padded so both stretches begin in one column; e.g. start1 9 and start2
    // 4 give Offset1 0 and Offset2 5.
    frame.Offset1 = start1 >= start2 ? 0 : start2 - start1;
    frame.Offset2 = start1 >= start2 ? start1 - start2 : 0;
    aStretch.Start1 = start1 + 1;
    aStretch.End1 = end1;
    aStretch.Start2 = start2 + 1;
    aStretch.End2 = end2;
    aStretch.Score = range.Score;
    return true;
}

void SetLocalFigures(const TLocalStretch& aStretch, TQueryEntry& aEntry)
{
    const TAlignedSequences& frame = aStretch.Alignment;
    // The stretch starts in the column of query position Start1, which both strings fill.
    const std::size_t begin1 = aStretch.Start1 - 1;
    const std::size_t begin2 = aStretch.Start2 - 1;
    aEntry.Matches = 0;
    aEntry.Mismatches = 0;
    aEntry.GapCount1 = 0;
    aEntry.GapCount2 = 0;
    uint32_t bases1 = 0;
    uint32_t bases2 = 0;
    const uint32_t length1 = aStretch.End1 - aStretch.Start1 + 1;
    const uint32_t length2 = aStretch.End2 - aStretch.Start2 + 1;
    // Both stretches are walked column by column until each has passed its bases; a gap column
    // counts as a mismatch, so Identity divides matches by all stretch columns, e.g. 18 equal, one
    // substituted and one gap column give 90.
    for (std::size_t i = 0; bases1 < length1 || bases2 < length2; ++i) {
        const char a = frame.AlignedSequence1[begin1 + i];
        const char b = frame.AlignedSequence2[begin2 + i];
        if (a == b) {
            ++aEntry.Matches;
        } else {
            ++aEntry.Mismatches;
        }
        aEntry.GapCount1 += a == GapChar ? 1 : 0;
        aEntry.GapCount2 += b == GapChar ? 1 : 0;
        bases1 += a != GapChar ? 1 : 0;
        bases2 += b != GapChar ? 1 : 0;
    }
    const uint32_t columns = aEntry.Matches + aEntry.Mismatches;
    aEntry.Identity = static_cast<float>(100.0 * static_cast<double>(aEntry.Matches) /
                                         static_cast<double>(columns));
    aEntry.IsLocal = true;
    aEntry.LocalStart1 = aStretch.Start1;
    aEntry.LocalEnd1 = aStretch.End1;
    aEntry.LocalStart2 = aStretch.Start2;
    aEntry.LocalEnd2 = aStretch.End2;
}

namespace {

// The frame column of the aPosition-th (1-based) character other than a gap of aText.
int64_t ColumnOf(const std::string& aText, uint32_t aOffset, uint32_t aPosition)
{
    uint32_t seen = 0;
    for (std::size_t i = 0; i < aText.size(); ++i) {
        seen += aText[i] != GapChar ? 1 : 0;
        if (seen == aPosition) {
            return static_cast<int64_t>(aOffset) + static_cast<int64_t>(i) + 1;
        }
    }
    // A position past the last base gives the column just after the string.
    return static_cast<int64_t>(aOffset) + static_cast<int64_t>(aText.size()) + 1;
}

} // namespace

TReportedColumns ReportedColumns(const TQueryEntry& aEntry)
{
    if (aEntry.IsLocal) {
        const std::string alignedQuery = aEntry.AlignedQuery();
        // Mapping the query alone suffices because the stretch's columns are shared by both
        // strings.
        return {ColumnOf(alignedQuery, aEntry.Offset1, aEntry.LocalStart1),
                ColumnOf(alignedQuery, aEntry.Offset1, aEntry.LocalEnd1)};
    }
    const int64_t o1 = aEntry.Offset1;
    const int64_t o2 = aEntry.Offset2;
    // A non-local hit reports every column both strings fill, the bounds FindLocalStretch calls
    // first and last.
    return {std::max(o1, o2) + 1,
            std::min(o1 + static_cast<int64_t>(aEntry.AlignedQueryText().Size()),
                     o2 + static_cast<int64_t>(aEntry.AlignedRecordText().Size()))};
}
