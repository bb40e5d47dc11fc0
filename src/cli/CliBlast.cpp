/*
 * Maps BLAST column names and titles to TBlastColumn through one table and parses `--columns`
 * lists. It computes raw score, bit score and E-value from column counts, formats those numbers as
 * BLAST's tables do, and totals database bases for the search space. Entry, ParseBlastColumns and
 * BlastColumnNames all read ColumnNames, so a column missing from that table makes the name
 * lookups throw. ScoreAlignment takes the search space its caller builds, of which
 * CountDatabaseBases supplies the database side.
 */
#include "cli/CliBlast.h"

#include "sequence/KV_SequentialFileReader.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr double Reward = 1;
constexpr double Penalty = -2;
constexpr double GapColumnCost = 2.5;
constexpr double Lambda = 1.28;
constexpr double K = 0.46;

// One row of ColumnNames: Name is what `--columns` accepts, Title is the text of a "# Fields:"
// line.
struct TColumnName
{
    TBlastColumn Column;
    const char* Name;
    const char* Title;
};

// BLAST's names and display titles for BLAST's columns; Varnelle's own under the names the
// tsv output shows.
constexpr std::array<TColumnName, 24> ColumnNames = {{
    {TBlastColumn::QuerySeqId, "qseqid", "query id"},
    {TBlastColumn::SubjectSeqId, "sseqid", "subject id"},
    {TBlastColumn::PercentIdentity, "pident", "% identity"},
    {TBlastColumn::Length, "length", "alignment length"},
    {TBlastColumn::Mismatch, "mismatch", "mismatches"},
    {TBlastColumn::GapOpen, "gapopen", "gap opens"},
    {TBlastColumn::QueryStart, "qstart", "q. start"},
    {TBlastColumn::QueryEnd, "qend", "q. end"},
    {TBlastColumn::SubjectStart, "sstart", "s. start"},
    {TBlastColumn::SubjectEnd, "send", "s. end"},
    {TBlastColumn::EValue, "evalue", "evalue"},
    {TBlastColumn::BitScore, "bitscore", "bit score"},
    {TBlastColumn::QueryLength, "qlen", "query length"},
    {TBlastColumn::SubjectLength, "slen", "subject length"},
    {TBlastColumn::Identical, "nident", "identical"},
    {TBlastColumn::Gaps, "gaps", "gaps"},
    {TBlastColumn::SubjectStrand, "sstrand", "subject strand"},
    {TBlastColumn::QuerySeq, "qseq", "query seq"},
    {TBlastColumn::SubjectSeq, "sseq", "subject seq"},
    {TBlastColumn::Matches, "matches", "matches"},
    {TBlastColumn::Identity, "identity", "varnelle identity"},
    {TBlastColumn::RecordPosition, "recordpos", "record position"},
    {TBlastColumn::SequenceId, "seqid", "sequence id"},
    {TBlastColumn::Local, "local", "alignment mode"},
}};

// Linear search over the 24 rows; a column absent from ColumnNames throws std::logic_error instead
// of yielding a name.
const TColumnName& Entry(TBlastColumn aColumn)
{
    for (const auto& entry : ColumnNames) {
        if (entry.Column == aColumn) {
            return entry;
        }
    }
    throw std::logic_error("a BLAST column without a name");
}

// snprintf cuts the text to fit the 64-byte buffer.
std::string Printed(const char* aFormat, double aValue)
{
    char text[64];
    std::snprintf(text, sizeof text, aFormat, aValue);
    return text;
}

} // namespace

// Built once; callers may keep the returned reference.
const std::vector<TBlastColumn>& DefaultBlastColumns()
{
    static const std::vector<TBlastColumn> columns = {
        TBlastColumn::QuerySeqId, TBlastColumn::SubjectSeqId, TBlastColumn::PercentIdentity,
        TBlastColumn::Length,     TBlastColumn::Mismatch,     TBlastColumn::GapOpen,
        TBlastColumn::QueryStart, TBlastColumn::QueryEnd,     TBlastColumn::SubjectStart,
        TBlastColumn::SubjectEnd, TBlastColumn::EValue,       TBlastColumn::BitScore};
    return columns;
}

std::vector<TBlastColumn> ParseBlastColumns(const std::string& aList)
{
    std::vector<TBlastColumn> columns;
    std::size_t start = 0;
    while (start < aList.size()) {
        // Splits on space, comma or tab; npos becomes the string's size, so the last name runs to
        // the end.
        const std::size_t end = std::min(aList.find_first_of(" ,\t", start), aList.size());
        const std::string name = aList.substr(start, end - start);
        start = end + 1;
        // Doubled or trailing separators give empty names, which are skipped: "qseqid,,sseqid,"
        // yields two columns.
        if (name.empty()) {
            continue;
        }
        bool known = false;
        for (const auto& entry : ColumnNames) {
            if (name == entry.Name) {
                // Duplicates are kept, so "evalue evalue" prints the E-value twice.
                columns.push_back(entry.Column);
                known = true;
                break;
            }
        }
        if (!known) {
            throw std::invalid_argument("'" + name + "' is not a column; the columns are " +
                                        BlastColumnNames());
        }
    }
    // A list of only separators gets here with no columns and is refused like an empty one.
    if (columns.empty()) {
        throw std::invalid_argument("no column named; the columns are " + BlastColumnNames());
    }
    return columns;
}

const char* BlastColumnName(TBlastColumn aColumn)
{
    return Entry(aColumn).Name;
}

const char* BlastColumnTitle(TBlastColumn aColumn)
{
    return Entry(aColumn).Title;
}

std::string BlastColumnNames()
{
    std::string names;
    for (const auto& entry : ColumnNames) {
        names += (names.empty() ? "" : " ") + std::string(entry.Name);
    }
    return names;
}

TBlastScore
ScoreAlignment(uint64_t aIdentical, uint64_t aMismatches, uint64_t aGapColumns, double aSearchSpace)
{
    TBlastScore score;
    score.Raw = Reward * static_cast<double>(aIdentical) +
                Penalty * static_cast<double>(aMismatches) -
                GapColumnCost * static_cast<double>(aGapColumns);
    // Example: 100 identical and 2 mismatched columns give Raw 96 and Bits (1.28 × 96 + 0.777) /
    // 0.693 ≈ 178.4. With a search space of 2,000 × 1,000,000, EValue is about 4e-45.
    score.Bits = (Lambda * score.Raw - std::log(K)) / std::log(2.0);
    score.EValue = aSearchSpace * std::exp2(-score.Bits);
    return score;
}

std::string BlastBitScoreText(double aBits)
{
    // Above 9999 bits the value is printed in exponent form. Above 99.9 it has no decimals, so
    // 99.95 prints "100" and 50.04 prints "50.0".
    if (aBits > 9999) {
        return Printed("%.3e", aBits);
    }
    return Printed(aBits > 99.9 ? "%.0f" : "%.1f", aBits);
}

std::string BlastEValueText(double aEValue)
{
    // Thresholds run from smallest up. Below 1e-180 prints "0.0", 1e-120 prints "1e-120", 3.96e-45
    // prints "3.96e-45", 0.05 prints "0.050", 0.5 prints "0.50", 3.2 prints "3.2" and 42 prints
    // "42".
    if (aEValue < 1.0e-180) {
        return "0.0";
    }
    if (aEValue < 1.0e-99) {
        return Printed("%.0e", aEValue);
    }
    if (aEValue < 0.0009) {
        return Printed("%.2e", aEValue);
    }
    if (aEValue < 0.1) {
        return Printed("%.3f", aEValue);
    }
    if (aEValue < 1) {
        return Printed("%.2f", aEValue);
    }
    return Printed(aEValue < 10 ? "%.1f" : "%.0f", aEValue);
}

uint64_t CountDatabaseBases(const std::vector<std::string>& aDatabases)
{
    uint64_t bases = 0;
    for (const std::string& database : aDatabases) {
        TSequentialSequenceFileReader reader(database);
        TSimpleSequenceSample sample;
        int64_t next = 0;
        do {
            // Cleared before each read, so the final read, which returns a negative position, adds
            // only what it filled itself and never the previous record again.
            sample = {};
            next = reader.ReadSample(sample);
            bases += sample.SSSeq.size();
        } while (next >= 0);
    }
    return bases;
}

std::string BlastColumnsError(const std::string& aList)
{
    try {
        // Run only for its exceptions; a valid list gives the empty string.
        ParseBlastColumns(aList);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return {};
}
