#pragma once

#include "sequence/KV_SequenceHandler.h"

#include <cstdint>
#include <string>
#include <string_view>

// One pairwise alignment: two gapped strings ("-" marks a gap) placed in a common frame of
// columns. Column c (from 1) holds character c - Offset1 of AlignedSequence1 and character
// c - Offset2 of AlignedSequence2 (1-based), where those exist; at least one offset is 0. Both
// strings hold their complete sequences, upper case.
struct TAlignedSequences
{
    std::string AlignedSequence1; // the query
    uint32_t Offset1 = 0;         // empty columns in front of AlignedSequence1
    std::string AlignedSequence2; // the database sequence, reverse complemented when asked
    uint32_t Offset2 = 0;         // empty columns in front of AlignedSequence2

    bool operator==(const TAlignedSequences&) const = default;
};

// Inserts gaps into aSequence1 and aSequence2 so that every diagonal of the chain aDiagonals
// (ascending in both sequences, positions 1-based) starts in the same column of both strings,
// and sets the offsets from the first diagonal. An empty chain leaves the strings as they are.
TAlignedSequences AlignAlongDiagonals(std::string_view aSequence1,
                                      std::string_view aSequence2,
                                      const TSequenceDiagonalArray& aDiagonals);

// The query engine.
class TKVQuery
{
public:
    TKVQuery() = default;

    // Aligns the query aSequence1 against the database sequence aSequence2 (reverse
    // complemented first when aRevCompFlag is set): both are upper-cased (a to z only), the
    // diagonal chain of Bit4DiagonalFinder (main run of at least aMinOverlap positions, window
    // size aMatrixSize cut to 16 bits) is lined up by gaps. True when an alignment was made;
    // false when the chain is empty or its similarity below aMinMatchPercent (not-a-number
    // counts as below), and AlignedSequences is then left untouched. Uses no state of the
    // object, so any number of threads may call it at once.
    static bool MakeAlignment(std::string_view aSequence1,
                              std::string_view aSequence2,
                              bool aRevCompFlag,
                              uint32_t aMinOverlap,
                              float aMinMatchPercent,
                              uint32_t aMatrixSize,
                              TAlignedSequences& AlignedSequences);

    // Counts over the columns where both strings of Alignment have a character: equal
    // characters are matches, all others mismatches (plain equality: N against A is a mismatch,
    // and a gap facing anything is one); a gap counts for the string that holds it.
    // aIdentity = 100 * aMatches / overlapping columns, gap columns included. All outputs are 0
    // when the strings do not overlap. aMatches + aMismatches is the number of overlapping
    // columns.
    static void GetIdentity(const TAlignedSequences& Alignment,
                            uint32_t& aMatches,
                            uint32_t& aMismatches,
                            uint32_t& aGapCount1,
                            uint32_t& aGapCount2,
                            float& aIdentity);
};
