#include "cli/CliSam.h"

#include "platform/KV_Platform.h"
#include "query/KV_LocalAlign.h"

#include <algorithm>

namespace {

constexpr char Gap = '-';

// Tabs and line ends would end a header field or line.
std::string HeaderValue(std::string aText)
{
    std::replace_if(
        aText.begin(), aText.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; },
        ' ');
    return aText;
}

// Run-length encodes column operations: for '=', '=', 'X' it appends "2=" when 'X' arrives and
// restarts the count at 1; the caller appends the last run.
void AddCigar(std::string& aCigar, char& aOperation, uint64_t& aCount, char aNext)
{
    if (aNext != aOperation && aCount) {
        aCigar += std::to_string(aCount) + aOperation;
        aCount = 0;
    }
    aOperation = aNext;
    ++aCount;
}

} // namespace

std::string
TFastqQualities::Of(const std::string& aFileName, int64_t aPosition, std::size_t aLength)
{
    auto& file = fFiles[aFileName];
    if (!file) {
        file = std::make_unique<std::ifstream>(aFileName, std::ios::binary);
    }
    // Clears end-of-file or fail state from the previous record before seeking.
    file->clear();
    file->seekg(aPosition);
    std::string lines[4];
    for (auto& line : lines) {
        std::getline(*file, line);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    }
    // Returns "*", SAM's missing quality, unless the four lines look like a FASTQ record whose
    // quality length equals the read length; an unopenable file fails the same way.
    if (!*file || lines[0].empty() || lines[0][0] != '@' || lines[2].empty() ||
        lines[2][0] != '+' || lines[3].size() != aLength) {
        return "*";
    }
    return lines[3];
}

std::string SamHeader(const std::vector<TQueryInfo>& aQueries, const std::string& aCommandLine)
{
    std::string header = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const TQueryInfo& query : aQueries) {
        // Names are cut at the first space or tab, the same cut WriteSamRecord applies to RNAME.
        header += "@SQ\tSN:" + query.Name.substr(0, query.Name.find_first_of(" \t")) +
                  "\tLN:" + std::to_string(query.Length) + '\n';
    }
    return header + "@PG\tID:varnelle-cli\tPN:varnelle-cli\tVN:" + ProductVersion() +
           "\tCL:" + HeaderValue(aCommandLine) + '\n';
}

void WriteSamRecord(std::ostream& aOut,
                    const TQueryInfo& aQuery,
                    const TQueryEntry& aHit,
                    TFastqQualities& aQualities)
{
    const int64_t o1 = aHit.Offset1;
    const int64_t o2 = aHit.Offset2;
    // The whole overlap, or the stretch of a local hit, whose read flanks are soft-clipped.
    const auto [first, last] = ReportedColumns(aHit);
    const THitOverlap overlap = ColumnsOf(aHit, first, last);

    // The read is the record with gap columns removed.
    std::string read;
    read.reserve(aHit.Record.size());
    for (char c : aHit.Record) {
        if (c != Gap) {
            read += c;
        }
    }
    // Read bases in front of the overlap, then the overlap column by column.
    const uint64_t clipFront =
        BasesBefore(aHit.AlignedRecordText(), aHit.Record,
                    static_cast<uint64_t>(std::max<int64_t>(0, overlap.First - o2 - 1)));
    // Query bases before the overlap, then the last one seen.
    uint64_t queryBase =
        BasesBefore(aHit.AlignedQueryText(), aHit.QueryCharacters(),
                    static_cast<uint64_t>(std::max<int64_t>(0, overlap.First - o1 - 1)));
    // Stays 0 until the first query base inside the overlap. queryBase is incremented before it is
    // taken, so POS is 1-based: four query bases before the overlap give POS 5.
    uint64_t position = 0;
    uint64_t readBases = clipFront;
    uint64_t editDistance = 0;
    std::string cigar = clipFront ? std::to_string(clipFront) + 'S' : "";
    char operation = 0;
    uint64_t count = 0;
    for (std::size_t c = 0; c < overlap.Query.size(); ++c) {
        const char a = overlap.Query[c];
        const char b = overlap.Record[c];
        // Columns gapped on both sides carry no base and no operation.
        if (a == Gap && b == Gap) {
            continue;
        }
        if (a != Gap) {
            ++queryBase;
            position = position ? position : queryBase;
        }
        readBases += b != Gap;
        // The query is the reference: a query gap is an insertion into the read, and a record gap
        // is a deletion.
        const char next = a == Gap ? 'I' : b == Gap ? 'D' : a == b ? '=' : 'X';
        // NM counts every mismatch, insertion and deletion column once each.
        editDistance += next != '=';
        AddCigar(cigar, operation, count, next);
    }
    if (count) {
        cigar += std::to_string(count) + operation;
    }
    // Read bases after the overlap are soft-clipped at the end.
    if (readBases < read.size()) {
        cigar += std::to_string(read.size() - readBases) + 'S';
    }

    std::string quality = aQualities.Of(aHit.DB_Name, aHit.DB_FilePosition, read.size());
    // Reverse-strand hits get FLAG 16, and their qualities are reversed to match.
    if (aHit.IsRevCompDirection && quality != "*") {
        std::reverse(quality.begin(), quality.end());
    }
    char identity[32];
    std::snprintf(identity, sizeof identity, "%.3f", static_cast<double>(aHit.Identity));
    // MAPQ 255 marks quality unavailable, and no mate is given. ZL:i:1 appears only for local
    // hits.
    aOut << aHit.DB_SampleName.substr(0, aHit.DB_SampleName.find_first_of(" \t")) << '\t'
         << (aHit.IsRevCompDirection ? 16 : 0) << '\t'
         << aQuery.Name.substr(0, aQuery.Name.find_first_of(" \t")) << '\t' << position << "\t255\t"
         << cigar << "\t*\t0\t0\t" << read << '\t' << quality << "\tNM:i:" << editDistance
         << "\tZI:f:" << identity << "\tZM:i:" << aHit.Matches << (aHit.IsLocal ? "\tZL:i:1" : "")
         << '\n';
}

std::string ProcessCommandLine()
{
    // The file holds NUL-separated arguments; trailing NULs are dropped and the rest joined with
    // spaces, without quoting. An unreadable file yields an empty string.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}
