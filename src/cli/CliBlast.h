#pragma once

#include "query/KV_QueryEntry.h"

#include <cstdint>
#include <string>
#include <vector>

// BLAST-style tables (`--format blast6` and `blast7`): the columns `--columns` may name, and the
// score, bit score and E-value of a hit.
//
// The scoring is megablast's default: reward 1 for an identical column, penalty -2 for a
// mismatch, 2.5 for every gap column (linear gap costs), with the Karlin-Altschul parameters
// published for that scoring, lambda 1.28 and K 0.46. The search space is the query length
// times the total length of the databases, with no edge-effect correction.

enum class TBlastColumn
{
    QuerySeqId,
    SubjectSeqId,
    PercentIdentity,
    Length,
    Mismatch,
    GapOpen,
    QueryStart,
    QueryEnd,
    SubjectStart,
    SubjectEnd,
    EValue,
    BitScore,
    QueryLength,
    SubjectLength,
    Identical,
    Gaps,
    SubjectStrand,
    QuerySeq,
    SubjectSeq,
    Matches,        // Varnelle's matching columns
    Identity,       // Varnelle's percent identity
    RecordPosition, // byte position of the hit record in its database
    SequenceId,     // 0-based number of the hit record in its database
    Local           // "local" for a hit of the local mode, "full" otherwise
};

// BLAST's standard twelve columns, in BLAST's order.
const std::vector<TBlastColumn>& DefaultBlastColumns();

// The columns of aList: names separated by spaces or commas, as in "qseqid sseqid evalue".
// Throws std::invalid_argument naming the first unknown name, and for an empty list.
std::vector<TBlastColumn> ParseBlastColumns(const std::string& aList);

// The column's name in `--columns` ("qseqid") and in a "# Fields:" line ("query id").
const char* BlastColumnName(TBlastColumn aColumn);
const char* BlastColumnTitle(TBlastColumn aColumn);

// What is wrong with aList as a `--columns` value, or "" when nothing is.
std::string BlastColumnsError(const std::string& aList);

// Every accepted column name, space-separated, for the help text and error messages.
std::string BlastColumnNames();

struct TBlastScore
{
    double Raw = 0;    // reward and penalties summed
    double Bits = 0;   // (lambda * Raw - ln K) / ln 2
    double EValue = 0; // aSearchSpace * 2^-Bits
};

// The score of an alignment with aIdentical equal columns, aMismatches unequal ones and
// aGapColumns columns with a gap in either sequence, in a search space of aSearchSpace
// base pairs.
TBlastScore ScoreAlignment(uint64_t aIdentical,
                           uint64_t aMismatches,
                           uint64_t aGapColumns,
                           double aSearchSpace);

// Texts as BLAST's tabular output shows them: "%.3f" for percentages, the bit score with one
// decimal below 100 and none from there, the E-value with precision falling as it grows.
std::string BlastBitScoreText(double aBits);
std::string BlastEValueText(double aEValue);

// The total number of bases in the FASTA or FASTQ files aDatabases. Reads every file once.
uint64_t CountDatabaseBases(const std::vector<std::string>& aDatabases);
