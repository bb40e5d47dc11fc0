#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A run of gap characters "-" in a gapped string: Length gaps behind the first Position
// characters of the string without these gaps.
struct TGapRun
{
    uint32_t Position = 0;
    uint32_t Length = 0;

    bool operator==(const TGapRun&) const = default;
};

// The gaps of one gapped string, ascending by Position, at most one run per Position, no run of
// Length 0.
using TGapRuns = std::vector<TGapRun>;

// Inserts aCount gaps into the gapped string made of aLength characters and aGaps (aGapCount
// gaps in all), behind its first aGappedPosition characters (gaps included), as
// std::string::insert would; a position beyond the end inserts at the end, a negative one at the
// start. Fast when insertions come in ascending order. Throws std::length_error for a string of
// more than 2^32 - 1 characters or a run of more than 2^32 - 1 gaps.
void InsertGapRun(TGapRuns& aGaps,
                  uint64_t aLength,
                  uint64_t aGapCount,
                  int64_t aGappedPosition,
                  uint32_t aCount);

// A gapped string read through its characters and its gaps, without making it. Holds views:
// the characters and the runs must outlive it.
class TGappedText
{
public:
    TGappedText(std::string_view aCharacters, const TGapRuns& aGaps);

    // The length of the gapped string.
    uint64_t Size() const { return fSize; }
    // Up to aCount characters of the gapped string from aFrom (0-based), as substr gives them;
    // empty from or beyond the end.
    std::string Substring(uint64_t aFrom, uint64_t aCount) const;
    std::string Text() const { return Substring(0, fSize); }
    // How many of the first aGappedCount characters of the gapped string are characters of
    // aCharacters rather than inserted gaps.
    uint64_t CharactersBefore(uint64_t aGappedCount) const;

private:
    std::string_view fCharacters;
    const TGapRuns* fGaps;
    uint64_t fSize = 0;
};

// Splits the gapped string aGapped into its characters (appended to aCharacters) and the runs
// of "-" between them. Every "-" counts as a gap, so TGappedText of the two gives aGapped back.
TGapRuns SplitGaps(std::string_view aGapped, std::string& aCharacters);

// One hit of a search. Column c of the alignment frame (counted from 1) pairs character
// c - Offset1 of the aligned query with character c - Offset2 of the aligned record (1-based),
// where both exist. The aligned strings are kept as their sequences and the gaps inserted into
// them, and made when they are shown or written.
struct TQueryEntry
{
    std::string DB_Name;         // the database file name exactly as it was added
    int64_t DB_SeqId = 0;        // 0-based number of the hit record in its database
    int64_t DB_FilePosition = 0; // byte position of the hit record's header in the database
    std::string DB_SampleName;   // the hit record's name
    // The query, upper case, without the gaps of the alignment: one string shared by the hits
    // of a search. Null stands for an empty query.
    std::shared_ptr<const std::string> Query;
    TGapRuns QueryGaps;   // the gaps of the alignment in the query
    uint32_t Offset1 = 0; // empty columns in front of the aligned query
    // The database sequence (reverse complement when IsRevCompDirection), upper case, without
    // the gaps of the alignment.
    std::string Record;
    TGapRuns RecordGaps;             // the gaps of the alignment in the record
    uint32_t Offset2 = 0;            // empty columns in front of the aligned record
    float Identity = 0;              // percent identity over the overlapping columns
    uint32_t Matches = 0;            // overlapping columns with equal characters
    uint32_t Mismatches = 0;         // overlapping columns with different characters
    uint32_t GapCount1 = 0;          // overlapping columns where the aligned query has a gap
    uint32_t GapCount2 = 0;          // overlapping columns where the aligned record has a gap
    bool IsRevCompDirection = false; // the query matched the reverse complement of the record
    // A hit of the local mode: the figures above describe only its best-scoring stretch, from
    // query position LocalStart1 to LocalEnd1 against positions LocalStart2 to LocalEnd2 of the
    // database sequence as aligned (all 1-based, inclusive); 0 in the default mode.
    bool IsLocal = false;
    uint32_t LocalStart1 = 0;
    uint32_t LocalEnd1 = 0;
    uint32_t LocalStart2 = 0;
    uint32_t LocalEnd2 = 0;

    // The aligned strings: upper case, with gap characters "-", without the offsets.
    TGappedText AlignedQueryText() const { return {QueryCharacters(), QueryGaps}; }
    TGappedText AlignedRecordText() const { return {Record, RecordGaps}; }
    std::string AlignedQuery() const { return AlignedQueryText().Text(); }
    std::string AlignedRecord() const { return AlignedRecordText().Text(); }

    // Sets the aligned strings from their gapped forms (a new query string for this hit alone).
    void SetAlignedQuery(std::string_view aGapped);
    void SetAlignedRecord(std::string_view aGapped);

    std::string_view QueryCharacters() const
    {
        return Query ? std::string_view(*Query) : std::string_view();
    }
};

// The columns where both aligned strings of a hit have a character: the first and last column
// (1-based, Last < First when they do not overlap) and each string's characters over them.
struct THitOverlap
{
    int64_t First = 0;
    int64_t Last = 0;
    std::string Query;
    std::string Record;
};

THitOverlap OverlapOf(const TQueryEntry& aHit);
// The same over the overlapping columns from aFirst to aLast only.
THitOverlap ColumnsOf(const TQueryEntry& aHit, int64_t aFirst, int64_t aLast);

using PQueryEntry = TQueryEntry*;
using TQueryResult = std::vector<TQueryEntry>;
