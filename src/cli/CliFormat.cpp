/*
 * Writes search hits in each output format the CLI offers: text, tsv, PAF, JSON, BLAST tabular
 * with and without comments, and SAM. ComputeBlastFigures walks the reported columns of a hit once
 * to count identical, mismatched and gap columns and to find 1-based starts and ends on both
 * strands; THitWriter feeds those figures to every tabular format. A THitWriter is used as Begin,
 * then WriteQuery once per query, then Finish. It carries fStarted, fFirstJsonHit and fQueries
 * across calls so that JSON brackets and commas and the BLAST trailer come out right.
 * TForwardingStreamBuf collects stream output in 64 KiB and hands it to a callback.
 */
#include "cli/CliFormat.h"

#include "cli/CliSam.h"
#include "platform/KV_Platform.h"
#include "query/KV_HitText.h"
#include "query/KV_LocalAlign.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char Gap = '-';

// std::to_chars without a precision writes the shortest text that reads back as the same float, so
// 0.1f gives "0.1".
std::string ShortestFloat(float aValue)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, aValue);
    return std::string(text, result.ptr);
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is.
std::string JsonString(const std::string& aText)
{
    std::string out;
    out.reserve(aText.size() + 2);
    out += '"';
    // Runs of characters that need no escape (nearly all: aligned sequences) are copied whole.
    std::size_t plain = 0;
    // plain marks where the current run of unescaped characters starts; each escape first appends
    // that run, then the escape.
    std::size_t i = 0;
    for (; i < aText.size(); ++i) {
#if defined(__SSE2__)
        // 16 characters at once while none of them needs an escape.
        const __m128i space = _mm_set1_epi8(0x20);
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        while (i + 16 <= aText.size()) {
            const __m128i text =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(aText.data() + i));
            // max(text, 0x20) equals text only for bytes of 0x20 and up, compared unsigned.
            // Inverting that comparison flags control characters, the same set as the scalar test.
            const __m128i control =
                _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(text, space), text), _mm_set1_epi8(-1));
            const __m128i special =
                _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(text, quote),
                                                   _mm_cmpeq_epi8(text, backslash)));
            // On any special byte the block is left to the scalar code, which handles one
            // character; the 16-byte loop resumes after it.
            if (_mm_movemask_epi8(special) != 0) {
                break;
            }
            i += 16;
        }
        // Every remaining character was in a plain block, so aText[i] must not be read past the
        // end.
        if (i == aText.size()) {
            break;
        }
#endif
        const auto c = static_cast<unsigned char>(aText[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Example: for a"b this appends "a", moves plain past the quote and writes \", and the
        // final append adds "b".
        out.append(aText, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
        }
    }
    out.append(aText, plain);
    out += '"';
    return out;
}

// Field and column names stay in one place: the comment lines and the JSON keys come from here.
const char* const TsvFields =
    "query id, subject id, % identity, alignment length, mismatches, gap opens, q. start, "
    "q. end, s. start, s. end, matches, varnelle mismatches, query gaps, subject gaps, strand, "
    "record position, sequence id";

// Tabular formats name a sequence by the first word of its name, as BLAST and PAF readers expect.
std::string SequenceId(const std::string& aName)
{
    // With no blank, find_first_of gives npos and substr keeps the whole name; "chr1 sample" gives
    // "chr1".
    return aName.substr(0, aName.find_first_of(" \t"));
}

} // namespace

uint64_t BasesBefore(const TGappedText& aAligned, std::string_view aCharacters, uint64_t aColumns)
{
    // Counts bases, not characters: the number of characters CharactersBefore reports for aColumns
    // columns, less the '-' gaps among them.
    const auto characters = static_cast<std::size_t>(aAligned.CharactersBefore(aColumns));
    const std::string_view front = aCharacters.substr(0, characters);
    return characters - static_cast<uint64_t>(std::count(front.begin(), front.end(), Gap));
}

// 64 KiB put area; output reaches aWrite only when the area fills, or on flush or sync.
TForwardingStreamBuf::TForwardingStreamBuf(std::function<void(std::string_view aText)> aWrite)
    : fWrite(std::move(aWrite))
    , fBuffer(64 * 1024, '\0')
{
    setp(fBuffer.data(), fBuffer.data() + fBuffer.size());
}

void TForwardingStreamBuf::Forward()
{
    // The view points into fBuffer, and setp only moves the put pointers, so these bytes stay
    // intact while fWrite runs.
    const std::string_view text(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(fBuffer.data(), fBuffer.data() + fBuffer.size());
    // An empty buffer makes no call, so repeated flushes send no empty writes.
    if (!text.empty()) {
        fWrite(text);
    }
}

TForwardingStreamBuf::int_type TForwardingStreamBuf::overflow(int_type aChar)
{
    Forward();
    // Forwarding has just emptied the put area, so the pending character always has room.
    if (!traits_type::eq_int_type(aChar, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(aChar);
        pbump(1);
    }
    // not_eof reports success, also when aChar was eof, a plain request to flush.
    return traits_type::not_eof(aChar);
}

int TForwardingStreamBuf::sync()
{
    Forward();
    return 0;
}

std::string ToLf(std::string aText)
{
    std::string out;
    out.reserve(aText.size());
    for (std::size_t i = 0; i < aText.size(); ++i) {
        // Only a CR directly before LF is dropped; a lone CR stays, so "a\r\nb\r" becomes
        // "a\nb\r".
        if (aText[i] == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') {
            continue;
        }
        out += aText[i];
    }
    return out;
}

TBlastFigures ComputeBlastFigures(const TQueryEntry& aHit)
{
    TBlastFigures figures;
    const int64_t o1 = aHit.Offset1;
    const int64_t o2 = aHit.Offset2;
    // The whole overlap, or the stretch of a local hit.
    const auto [first, last] = ReportedColumns(aHit);
    const THitOverlap overlap = ColumnsOf(aHit, first, last);
    // UINT64_MAX counts every base of the record, whatever stretch is reported.
    figures.SubjectLength = BasesBefore(aHit.AlignedRecordText(), aHit.Record, UINT64_MAX);
    // Bases of each string before the first overlapping column.
    uint64_t queryBase =
        BasesBefore(aHit.AlignedQueryText(), aHit.QueryCharacters(),
                    static_cast<uint64_t>(std::max<int64_t>(0, overlap.First - o1 - 1)));
    // Both counters are clamped at zero and then rise by one per non-gap column, so the first base
    // inside the overlap gets the number count + 1.
    uint64_t subjectBase =
        BasesBefore(aHit.AlignedRecordText(), aHit.Record,
                    static_cast<uint64_t>(std::max<int64_t>(0, overlap.First - o2 - 1)));
    // Whether the previous column was a gap in each row, so a run of gaps counts as one open:
    // query "AC--G-T" has two.
    bool inGap1 = false;
    bool inGap2 = false;
    uint64_t subjectFirst = 0;
    uint64_t subjectLast = 0;
    for (std::size_t c = 0; c < overlap.Query.size(); ++c) {
        const char a = overlap.Query[c];
        const char b = overlap.Record[c];
        ++figures.AlignmentLength;
        if (a != Gap) {
            ++queryBase;
            // Zero means not yet set, which works because base numbers start at 1.
            figures.QueryStart = figures.QueryStart ? figures.QueryStart : queryBase;
            figures.QueryEnd = queryBase;
        }
        if (b != Gap) {
            ++subjectBase;
            subjectFirst = subjectFirst ? subjectFirst : subjectBase;
            subjectLast = subjectBase;
        }
        figures.QueryText += a;
        figures.SubjectText += b;
        // A column with a gap in either row, or both, counts only as a gap column, never as a
        // mismatch.
        if (a == Gap || b == Gap) {
            ++figures.GapColumns;
        } else if (a != b) {
            ++figures.Mismatches;
        } else {
            ++figures.Identical;
        }
        figures.GapOpens += (a == Gap && !inGap1) + (b == Gap && !inGap2);
        inGap1 = a == Gap;
        inGap2 = b == Gap;
    }
    // Example: a 500-base record whose overlap covers bases 10 to 60 of its reverse complement
    // gives start 491 and end 441, start above end. With no subject base in the overlap, both stay
    // 0.
    if (aHit.IsRevCompDirection && subjectFirst) {
        // The aligned record is the reverse complement: count back from the record's end.
        figures.SubjectStart = figures.SubjectLength - subjectFirst + 1;
        figures.SubjectEnd = figures.SubjectLength - subjectLast + 1;
    } else {
        figures.SubjectStart = subjectFirst;
        figures.SubjectEnd = subjectLast;
    }
    return figures;
}

// An empty column list means BLAST's default twelve.
THitWriter::THitWriter(std::ostream& aOut,
                       TOutputFormat aFormat,
                       std::vector<TBlastColumn> aColumns)
    : fOut(aOut)
    , fFormat(aFormat)
    , fColumns(aColumns.empty() ? DefaultBlastColumns() : std::move(aColumns))
{
}

void THitWriter::Begin(const std::vector<TQueryInfo>& aQueries)
{
    // WriteQuery in SAM format dereferences fQualities, so Begin must run before it.
    if (fFormat == TOutputFormat::Sam) {
        fQualities = std::make_shared<TFastqQualities>();
        fOut << SamHeader(aQueries, ProcessCommandLine());
    }
}

void THitWriter::WriteBlastRow(const TQueryInfo& aQuery, const TQueryEntry& aHit)
{
    const auto f = ComputeBlastFigures(aHit);
    // The search space is the query length times the bases of all databases, as ScoreAlignment
    // expects.
    const TBlastScore score = ScoreAlignment(f.Identical, f.Mismatches, f.GapColumns,
                                             static_cast<double>(aQuery.Length) *
                                                 static_cast<double>(aQuery.DatabaseBases));
    char percent[32];
    bool first = true;
    for (const TBlastColumn column : fColumns) {
        if (!first) {
            fOut << '\t';
        }
        first = false;
        switch (column) {
        case TBlastColumn::QuerySeqId:
            fOut << SequenceId(aQuery.Name);
            break;
        case TBlastColumn::SubjectSeqId:
            fOut << SequenceId(aHit.DB_SampleName);
            break;
        case TBlastColumn::PercentIdentity:
            // 100 × identical / columns, so 98 of 100 prints "98.000"; zero columns print 0.000
            // instead of dividing by zero.
            std::snprintf(percent, sizeof percent, "%.3f",
                          f.AlignmentLength ? 100.0 * f.Identical / f.AlignmentLength : 0.0);
            fOut << percent;
            break;
        case TBlastColumn::Length:
            fOut << f.AlignmentLength;
            break;
        case TBlastColumn::Mismatch:
            fOut << f.Mismatches;
            break;
        case TBlastColumn::GapOpen:
            fOut << f.GapOpens;
            break;
        case TBlastColumn::QueryStart:
            fOut << f.QueryStart;
            break;
        case TBlastColumn::QueryEnd:
            fOut << f.QueryEnd;
            break;
        case TBlastColumn::SubjectStart:
            fOut << f.SubjectStart;
            break;
        case TBlastColumn::SubjectEnd:
            fOut << f.SubjectEnd;
            break;
        case TBlastColumn::EValue:
            fOut << BlastEValueText(score.EValue);
            break;
        case TBlastColumn::BitScore:
            fOut << BlastBitScoreText(score.Bits);
            break;
        case TBlastColumn::QueryLength:
            fOut << aQuery.Length;
            break;
        case TBlastColumn::SubjectLength:
            fOut << f.SubjectLength;
            break;
        case TBlastColumn::Identical:
            fOut << f.Identical;
            break;
        case TBlastColumn::Gaps:
            fOut << f.GapColumns;
            break;
        case TBlastColumn::SubjectStrand:
            fOut << (aHit.IsRevCompDirection ? "minus" : "plus");
            break;
        case TBlastColumn::QuerySeq:
            fOut << f.QueryText;
            break;
        case TBlastColumn::SubjectSeq:
            fOut << f.SubjectText;
            break;
        case TBlastColumn::Matches:
            fOut << aHit.Matches;
            break;
        case TBlastColumn::Identity:
            std::snprintf(percent, sizeof percent, "%.3f", static_cast<double>(aHit.Identity));
            fOut << percent;
            break;
        case TBlastColumn::RecordPosition:
            fOut << aHit.DB_FilePosition;
            break;
        case TBlastColumn::SequenceId:
            fOut << aHit.DB_SeqId;
            break;
        case TBlastColumn::Local:
            fOut << (aHit.IsLocal ? "local" : "full");
            break;
        }
    }
    fOut << '\n';
}

void THitWriter::WriteQuery(const TQueryInfo& aQuery, const TQueryResult& aHits)
{
    switch (fFormat) {
    case TOutputFormat::Text:
        // A summary line saying "hit" for exactly one, then title, description and fit string per
        // hit, with CRLF turned into LF.
        fOut << "Query: " << aQuery.Name << " (" << aQuery.Length << " bases), " << aHits.size()
             << (aHits.size() == 1 ? " hit\n" : " hits\n");
        for (const auto& hit : aHits) {
            fOut << '\n'
                 << HitTitle(hit) << '\n'
                 << ToLf(HitDescription(hit)) << '\n'
                 << ToLf(GetFitString(hit)) << '\n';
        }
        fOut << '\n';
        break;
    case TOutputFormat::Tsv:
        fOut << "# varnelle-cli " << ProductVersion() << '\n'
             << "# Query: " << aQuery.Name << '\n'
             << "# Database: " << aQuery.Databases << '\n';
        // The Fields line appears only when hits follow; the count line always does.
        if (!aHits.empty()) {
            fOut << "# Fields: " << TsvFields << '\n';
        }
        fOut << "# " << aHits.size() << " hits found\n";
        for (const auto& hit : aHits) {
            const auto f = ComputeBlastFigures(hit);
            char identity[32];
            std::snprintf(identity, sizeof identity, "%.3f", static_cast<double>(hit.Identity));
            fOut << SequenceId(aQuery.Name) << '\t' << SequenceId(hit.DB_SampleName) << '\t'
                 << identity << '\t' << f.AlignmentLength << '\t' << f.Mismatches << '\t'
                 << f.GapOpens << '\t' << f.QueryStart << '\t' << f.QueryEnd << '\t'
                 << f.SubjectStart << '\t' << f.SubjectEnd << '\t' << hit.Matches << '\t'
                 << hit.Mismatches << '\t' << hit.GapCount1 << '\t' << hit.GapCount2 << '\t'
                 << (hit.IsRevCompDirection ? '-' : '+') << '\t' << hit.DB_FilePosition << '\t'
                 << hit.DB_SeqId << '\n';
        }
        break;
    case TOutputFormat::Paf:
        for (const auto& hit : aHits) {
            const auto f = ComputeBlastFigures(hit);
            const bool reverse = hit.IsRevCompDirection;
            // On the minus strand SubjectStart is the larger, so the two swap to keep the target
            // start below its end. Starts become 0-based while ends stay: 491 and 441 give 440 and
            // 491.
            const uint64_t targetStart = reverse ? f.SubjectEnd : f.SubjectStart;
            const uint64_t targetEnd = reverse ? f.SubjectStart : f.SubjectEnd;
            // Columns: query name, length, start, end, strand, target name, length, start, end,
            // matching bases, alignment length, and a fixed 255 as mapping quality.
            fOut << SequenceId(aQuery.Name) << '\t' << aQuery.Length << '\t'
                 << (f.QueryStart ? f.QueryStart - 1 : 0) << '\t' << f.QueryEnd << '\t'
                 << (reverse ? '-' : '+') << '\t' << SequenceId(hit.DB_SampleName) << '\t'
                 << f.SubjectLength << '\t' << (targetStart ? targetStart - 1 : 0) << '\t'
                 << targetEnd << '\t' << hit.Matches << '\t' << f.AlignmentLength << '\t' << 255
                 << '\n';
        }
        break;
    case TOutputFormat::Blast6:
        for (const auto& hit : aHits) {
            WriteBlastRow(aQuery, hit);
        }
        break;
    case TOutputFormat::Blast7:
        fOut << "# varnelle-cli " << ProductVersion() << '\n'
             << "# Query: " << aQuery.Name << '\n'
             << "# Database: " << aQuery.Databases << '\n';
        if (!aHits.empty()) {
            fOut << "# Fields: ";
            // Titles follow the chosen columns, so the header lines up with each row.
            for (std::size_t i = 0; i < fColumns.size(); ++i) {
                fOut << (i ? ", " : "") << BlastColumnTitle(fColumns[i]);
            }
            fOut << '\n';
        }
        fOut << "# " << aHits.size() << " hits found\n";
        for (const auto& hit : aHits) {
            WriteBlastRow(aQuery, hit);
        }
        break;
    case TOutputFormat::Sam:
        for (const auto& hit : aHits) {
            WriteSamRecord(fOut, aQuery, hit, *fQualities);
        }
        break;
    case TOutputFormat::Json:
        // The bracket comes with the first WriteQuery, even when that query has no hits.
        if (!fStarted) {
            fOut << '[';
        }
        for (const auto& hit : aHits) {
            // fFirstJsonHit spans queries, so a comma precedes every hit but the first in the
            // whole array.
            fOut << (fFirstJsonHit ? "\n" : ",\n");
            fFirstJsonHit = false;
            fOut << "  {\"DB_Name\": " << JsonString(hit.DB_Name)
                 << ", \"DB_SeqId\": " << hit.DB_SeqId
                 << ", \"DB_FilePosition\": " << hit.DB_FilePosition
                 << ", \"DB_SampleName\": " << JsonString(hit.DB_SampleName)
                 << ", \"Sequence1\": " << JsonString(hit.AlignedQuery())
                 << ", \"Offset1\": " << hit.Offset1
                 << ", \"Sequence2\": " << JsonString(hit.AlignedRecord())
                 << ", \"Offset2\": " << hit.Offset2
                 << ", \"Identity\": " << ShortestFloat(hit.Identity)
                 << ", \"Matches\": " << hit.Matches << ", \"Mismatches\": " << hit.Mismatches
                 << ", \"GapCount1\": " << hit.GapCount1 << ", \"GapCount2\": " << hit.GapCount2
                 << ", \"IsRevCompDirection\": " << (hit.IsRevCompDirection ? "true" : "false");
            // Local bounds appear only for local hits; other objects have no such keys.
            if (hit.IsLocal) {
                fOut << ", \"IsLocal\": true, \"LocalStart1\": " << hit.LocalStart1
                     << ", \"LocalEnd1\": " << hit.LocalEnd1
                     << ", \"LocalStart2\": " << hit.LocalStart2
                     << ", \"LocalEnd2\": " << hit.LocalEnd2;
            }
            fOut << ", \"FitString\": " << JsonString(GetFitString(hit))
                 << ", \"QueryName\": " << JsonString(aQuery.Name) << "}";
        }
        break;
    }
    // Set for every format; the JSON case and Finish read it.
    fStarted = true;
    ++fQueries;
}

void THitWriter::Finish()
{
    if (fFormat == TOutputFormat::Json) {
        // Without any WriteQuery this writes "[]". When the queries had no hits, the earlier "["
        // and this "]" give "[]". With hits, the array closes on its own line.
        fOut << (fStarted ? "" : "[") << (fFirstJsonHit ? "]\n" : "\n]\n");
    } else if (fFormat == TOutputFormat::Blast7) {
        // Counts every WriteQuery call, with or without hits.
        fOut << "# BLAST processed " << fQueries << (fQueries == 1 ? " query\n" : " queries\n");
    }
    fOut.flush();
}

const std::vector<std::string>& OutputFormatNames()
{
    static const std::vector<std::string> names = {"text",   "tsv",    "paf", "json",
                                                   "blast6", "blast7", "sam"};
    return names;
}

// A name's place in OutputFormatNames becomes its TOutputFormat value, so that list must keep the
// enum's order. An unknown name gives Text.
TOutputFormat ParseOutputFormat(const std::string& aName)
{
    const auto& names = OutputFormatNames();
    const auto found = std::find(names.begin(), names.end(), aName);
    return found == names.end() ? TOutputFormat::Text
                                : static_cast<TOutputFormat>(found - names.begin());
}
