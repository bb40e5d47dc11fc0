#pragma once

#include "query/KV_QueryEntry.h"

#include <ostream>
#include <string>

// The output formats of `varnelle-cli search`. Each writer is fed the hits of one query at a
// time and closes with Finish.

enum class TOutputFormat
{
    Text,
    Tsv,
    Paf,
    Json
};

// What the output needs to know about a query besides its hits.
struct TQueryInfo
{
    std::string Name;      // the query record's name
    uint64_t Length = 0;   // its sequence length
    std::string Databases; // the database names, comma-separated, for comment lines
};

// BLAST-style figures of a hit, over the columns where both aligned strings have a character.
struct TBlastFigures
{
    uint32_t AlignmentLength = 0; // overlapping columns
    uint32_t Mismatches = 0;      // columns with two different bases (no gap)
    uint32_t GapOpens = 0;        // runs of gap columns, in either sequence
    uint64_t QueryStart = 0;      // 1-based, first and last query base of the overlap
    uint64_t QueryEnd = 0;
    uint64_t SubjectStart = 0;  // 1-based on the record as stored; start > end on the
    uint64_t SubjectEnd = 0;    // reverse strand
    uint64_t SubjectLength = 0; // bases of the record
};

TBlastFigures ComputeBlastFigures(const TQueryEntry& aHit);

class THitWriter
{
public:
    THitWriter(std::ostream& aOut, TOutputFormat aFormat);
    void WriteQuery(const TQueryInfo& aQuery, const TQueryResult& aHits);
    void Finish();

private:
    std::ostream& fOut;
    TOutputFormat fFormat;
    bool fFirstJsonHit = true;
    bool fStarted = false;
};

// aText with CR LF line ends turned into LF, for terminals and files on this platform.
std::string ToLf(std::string aText);
