#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One hit of a search. Column c of the alignment frame (counted from 1) pairs character
// c - Offset1 of Sequence1 with character c - Offset2 of Sequence2 (1-based), where both exist.
struct TQueryEntry
{
    std::string DB_Name;             // the database file name exactly as it was added
    int64_t DB_SeqId = 0;            // 0-based number of the hit record in its database
    int64_t DB_FilePosition = 0;     // byte position of the hit record's header in the database
    std::string DB_SampleName;       // the hit record's name
    std::string Sequence1;           // the query, upper case, with gap characters "-"
    uint32_t Offset1 = 0;            // empty columns in front of Sequence1
    std::string Sequence2;           // the database sequence (reverse complement when
                                     // IsRevCompDirection), upper case, with gap characters
    uint32_t Offset2 = 0;            // empty columns in front of Sequence2
    float Identity = 0;              // percent identity over the overlapping columns
    uint32_t Matches = 0;            // overlapping columns with equal characters
    uint32_t Mismatches = 0;         // overlapping columns with different characters
    uint32_t GapCount1 = 0;          // overlapping columns where Sequence1 has a gap
    uint32_t GapCount2 = 0;          // overlapping columns where Sequence2 has a gap
    bool IsRevCompDirection = false; // the query matched the reverse complement of the record
    // A hit of the local mode: the figures above describe only its best-scoring stretch, from
    // query position LocalStart1 to LocalEnd1 against positions LocalStart2 to LocalEnd2 of the
    // database sequence as aligned (all 1-based, inclusive); 0 in the default mode.
    bool IsLocal = false;
    uint32_t LocalStart1 = 0;
    uint32_t LocalEnd1 = 0;
    uint32_t LocalStart2 = 0;
    uint32_t LocalEnd2 = 0;
};

using PQueryEntry = TQueryEntry*;
using TQueryResult = std::vector<TQueryEntry>;
