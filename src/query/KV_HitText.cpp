/*
 * Formats one query hit as display text: a title with ID, strand mark and record name, a
 * description of its identity, counts and any local stretch, and a three-line alignment.
 * GetFitString takes its columns from OverlapOf and asks ReportedColumns which of them belong to a
 * local hit's stretch.
 */
#include "query/KV_HitText.h"

#include "query/KV_LocalAlign.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* ReverseMark = "R\u25C4-";
constexpr const char* ForwardMark = "F-\u25BA";
constexpr const char* MismatchMark = "\u25CF";
// A column of a local hit outside its stretch.
constexpr const char* ClippedMark = ".";

// Right-aligned in six characters, as the alignment columns need; 0 prints as "0".
std::string FormatNumber(const char* aFormat, int32_t aValue)
{
    // With the formats used here, 32 bytes exceed any 32-bit value plus its six-character padding,
    // so snprintf does not truncate.
    char text[32];
    std::snprintf(text, sizeof text, aFormat, aValue);
    return text;
}

} // namespace

std::string HitTitle(const TQueryEntry& aEntry)
{
    return "[ID=" + std::to_string(aEntry.DB_SeqId) + "] " +
           (aEntry.IsRevCompDirection ? ReverseMark : ForwardMark) + " " + aEntry.DB_SampleName;
}

std::string HitDescription(const TQueryEntry& aEntry, char aDecimalSeparator)
{
    char identity[64];
    // The width 2 is below any result, so values print with two decimals, e.g. 97.5 as 97.50,
    // which the next step turns into 97,50 for a ',' separator.
    std::snprintf(identity, sizeof identity, "%2.2f", static_cast<double>(aEntry.Identity));
    std::string identityText = identity;
    std::replace(identityText.begin(), identityText.end(), '.', aDecimalSeparator);
    return "Identity = " + identityText + "%" + "\r\n" +
           "Matches/Mismatches: " + std::to_string(aEntry.Matches) + "/" +
           std::to_string(aEntry.Mismatches) + ", Gaps: " + std::to_string(aEntry.GapCount1) + "/" +
           std::to_string(aEntry.GapCount2) +
           (aEntry.IsLocal
                ? "\r\nLocal stretch: query " + std::to_string(aEntry.LocalStart1) + "-" +
                      std::to_string(aEntry.LocalEnd1) + ", hit " +
                      std::to_string(aEntry.LocalStart2) + "-" + std::to_string(aEntry.LocalEnd2)
                : "");
}

std::string GetFitString(const TQueryEntry& QueryEnt)
{
    // Columns and positions are 32-bit values printed as signed numbers.
    const int64_t o1 = QueryEnt.Offset1;
    const int64_t o2 = QueryEnt.Offset2;
    const THitOverlap overlap = OverlapOf(QueryEnt);
    const int64_t first = overlap.First;
    const int64_t last = overlap.Last;

    std::string markers;
    markers.reserve(overlap.Query.size());
    int64_t gapCount1 = 0;
    int64_t gapCount2 = 0;
    const TReportedColumns stretch = ReportedColumns(QueryEnt);
    for (std::size_t c = 0; c < overlap.Query.size(); ++c) {
        const char a = overlap.Query[c];
        const char b = overlap.Record[c];
        const auto column = first + static_cast<int64_t>(c);
        // Clipped columns still print their characters in the Query and Hit lines but add nothing
        // to the gap counts used for the end positions.
        if (column < stretch.First || column > stretch.Last) {
            markers += ClippedMark;
            continue;
        }
        markers += a == b ? "|" : MismatchMark;
        gapCount1 += a == '-';
        gapCount2 += b == '-';
    }
    auto number = [](int64_t aValue) { return static_cast<int32_t>(aValue); };
    // Start numbers are the first column minus the offset; end numbers also subtract the gaps
    // counted, e.g. first 5, last 14, Offset1 2 and one query gap give 3 and 11.
    return "Query   " + FormatNumber("%6d ", number(first - o1)) + overlap.Query +
           FormatNumber(" %6d", number(last - o1 - gapCount1)) + "\r\n" + "Fit            " +
           markers + "\r\n" + "Hit     " + FormatNumber("%6d ", number(first - o2)) +
           overlap.Record + FormatNumber(" %6d", number(last - o2 - gapCount2));
}
