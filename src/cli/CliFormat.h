#pragma once

#include "cli/CliBlast.h"
#include "query/KV_QueryEntry.h"

#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

// The output formats of `varnelle-cli search`. Each writer is fed the hits of one query at a
// time and closes with Finish.

enum class TOutputFormat
{
    Text,
    Tsv,
    Paf,
    Json,
    Blast6, // BLAST tabular, no comment lines
    Blast7, // BLAST tabular with BLAST's comment lines
    Sam
};

// The names of the formats, as `--format` takes them, in the order of TOutputFormat.
const std::vector<std::string>& OutputFormatNames();
// The format of one of OutputFormatNames(); the option's check has vetted the name.
TOutputFormat ParseOutputFormat(const std::string& aName);

// What the output needs to know about a query besides its hits.
struct TQueryInfo
{
    std::string Name;           // the query record's name
    uint64_t Length = 0;        // its sequence length
    std::string Databases;      // the database names, comma-separated, for comment lines
    uint64_t DatabaseBases = 0; // bases in all databases, for E-values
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
    uint32_t Identical = 0;     // columns with two equal bases
    uint32_t GapColumns = 0;    // columns with a gap in either sequence
    std::string QueryText;      // the query's characters over the overlap, gaps as "-"
    std::string SubjectText;    // the record's (reverse complemented on the reverse strand)
};

TBlastFigures ComputeBlastFigures(const TQueryEntry& aHit);

// The characters other than "-" among the first aColumns characters of aAligned, a gapped string
// made of aCharacters and gaps.
uint64_t BasesBefore(const TGappedText& aAligned, std::string_view aCharacters, uint64_t aColumns);

class TFastqQualities;

class THitWriter
{
public:
    // aColumns: the columns of the BLAST formats; empty means BLAST's standard twelve.
    THitWriter(std::ostream& aOut, TOutputFormat aFormat, std::vector<TBlastColumn> aColumns = {});
    // Called once before the first WriteQuery with every query that follows (the SAM header
    // names them all).
    void Begin(const std::vector<TQueryInfo>& aQueries);
    void WriteQuery(const TQueryInfo& aQuery, const TQueryResult& aHits);
    void Finish();

private:
    void WriteBlastRow(const TQueryInfo& aQuery, const TQueryEntry& aHit);

    std::ostream& fOut;
    TOutputFormat fFormat;
    std::vector<TBlastColumn> fColumns;
    uint64_t fQueries = 0;
    std::shared_ptr<TFastqQualities> fQualities;
    bool fFirstJsonHit = true;
    bool fStarted = false;
};

// A stream buffer that hands what is written to it on to aWrite in pieces of up to 64 KB, so that
// a long output (the JSON of a long query repeats it for every hit) is never held whole. An
// exception of aWrite reaches the writer when its stream has badbit in its exceptions().
class TForwardingStreamBuf : public std::streambuf
{
public:
    explicit TForwardingStreamBuf(std::function<void(std::string_view aText)> aWrite);
    TForwardingStreamBuf(const TForwardingStreamBuf&) = delete;
    TForwardingStreamBuf& operator=(const TForwardingStreamBuf&) = delete;

protected:
    int_type overflow(int_type aChar) override;
    int sync() override;

private:
    void Forward();

    std::function<void(std::string_view aText)> fWrite;
    std::string fBuffer;
};

// aText with CR LF line ends turned into LF, for terminals and files on this platform.
std::string ToLf(std::string aText);
