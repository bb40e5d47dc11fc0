#pragma once

#include "cli/CliFormat.h"

#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// SAM output (`--format sam`): the query records are the reference sequences, every hit is one
// alignment record of the read against its query record.

// The base qualities of FASTQ records, read from the database at the record's byte position.
class TFastqQualities
{
public:
    // The quality line of the FASTQ record at aPosition of aFileName when it has aLength
    // characters; "*" for a FASTA record, or when the record cannot be read as four lines.
    std::string Of(const std::string& aFileName, int64_t aPosition, std::size_t aLength);

private:
    std::map<std::string, std::unique_ptr<std::ifstream>> fFiles;
};

// The header: "@HD", one "@SQ" per query record (named by the first word of its name), "@PG"
// with aCommandLine.
std::string SamHeader(const std::vector<TQueryInfo>& aQueries, const std::string& aCommandLine);

// One alignment line for aHit: flag 16 on the reverse strand, 1-based position on the query,
// MAPQ 255, a CIGAR of "=", "X", "I", "D" with the read's overhangs soft-clipped, the read as
// aligned (reverse-complemented on the reverse strand) with its qualities, and the tags NM (edit
// distance), ZI (Varnelle's identity, percent) and ZM (Varnelle's matches). A local hit covers
// only its stretch, the rest of the read soft-clipped, and carries the tag ZL:i:1.
void WriteSamRecord(std::ostream& aOut,
                    const TQueryInfo& aQuery,
                    const TQueryEntry& aHit,
                    TFastqQualities& aQualities);

// This process's command line, its arguments separated by spaces, for the "@PG" line.
std::string ProcessCommandLine();
