#include "query/KV_HitText.h"

#include "index/KV_DBIndexer.h"
#include "query/KV_LocalAlign.h"
#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequentialFileWriter.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

namespace {

constexpr const char* ReverseMark = "R\u25C4-";
constexpr const char* ForwardMark = "F-\u25BA";
constexpr const char* MismatchMark = "\u25CF";
// A column of a local hit outside its stretch.
constexpr const char* ClippedMark = ".";

// Right-aligned in six characters, as the alignment columns need; 0 prints as "0".
std::string FormatNumber(const char* aFormat, int32_t aValue)
{
    char text[32];
    std::snprintf(text, sizeof text, aFormat, aValue);
    return text;
}

// 1-based character aPosition of aText, or a blank where the string has none.
char CharAt(const std::string& aText, int64_t aPosition)
{
    return aPosition >= 1 && aPosition <= static_cast<int64_t>(aText.size())
               ? aText[static_cast<std::size_t>(aPosition - 1)]
               : ' ';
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
    const int64_t l1 = static_cast<int64_t>(QueryEnt.Sequence1.size());
    const int64_t l2 = static_cast<int64_t>(QueryEnt.Sequence2.size());
    const int64_t first = o1 > o2 ? o1 + 1 : o2 + 1;
    const int64_t last = o1 + l1 < o2 + l2 ? o1 + l1 : o2 + l2;

    std::string part1;
    std::string part2;
    std::string markers;
    int64_t gapCount1 = 0;
    int64_t gapCount2 = 0;
    const TReportedColumns stretch = ReportedColumns(QueryEnt);
    for (int64_t column = first; column <= last; ++column) {
        const char a = CharAt(QueryEnt.Sequence1, column - o1);
        const char b = CharAt(QueryEnt.Sequence2, column - o2);
        part1 += a;
        part2 += b;
        if (column < stretch.First || column > stretch.Last) {
            markers += ClippedMark;
            continue;
        }
        markers += a == b ? "|" : MismatchMark;
        gapCount1 += a == '-';
        gapCount2 += b == '-';
    }
    auto number = [](int64_t aValue) { return static_cast<int32_t>(aValue); };
    return "Query   " + FormatNumber("%6d ", number(first - o1)) + part1 +
           FormatNumber(" %6d", number(last - o1 - gapCount1)) + "\r\n" + "Fit            " +
           markers + "\r\n" + "Hit     " + FormatNumber("%6d ", number(first - o2)) + part2 +
           FormatNumber(" %6d", number(last - o2 - gapCount2));
}

void WriteExportRecords(const TQueryResult& aHits,
                        const std::function<void(std::string_view aLine)>& aWriteLine)
{
    // One reader per database, opened when its first hit comes.
    std::map<std::string, std::unique_ptr<TRandomSequenceReader>> readers;
    for (const auto& hit : aHits) {
        auto& reader = readers[hit.DB_Name];
        if (!reader) {
            reader = std::make_unique<TRandomSequenceReader>(
                hit.DB_Name, AccessPointFileNameOf(IndexFileNameOf(hit.DB_Name)));
        }
        TSimpleSequenceSample sample;
        reader->ReadSample(hit.DB_FilePosition, sample);
        aWriteLine(">" + sample.Name);
        aWriteLine(std::string(hit.Offset1, '-') + hit.Sequence1);
        aWriteLine(">" + hit.DB_SampleName);
        aWriteLine(std::string(hit.Offset2, '-') + hit.Sequence2);
    }
}

void ExportHits(const TQueryResult& aHits, const std::string& aFileName)
{
    TSequentialSequenceFileWriter writer(aFileName, "FASTA");
    WriteExportRecords(aHits, [&writer](std::string_view aLine) { writer.WriteLine(aLine); });
    writer.Close();
}
