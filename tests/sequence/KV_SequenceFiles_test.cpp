// The sequential reader, the random-access reader and the writer, on small fixture files.

#include "platform/KV_Platform.h"
#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequentialFileReader.h"
#include "sequence/KV_SequentialFileWriter.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// One record as read in order: its name, its sequence, and Next, the offset of the next record's
// header, or -1 once no record follows.
struct TRecord
{
    std::string Name;
    std::string SSSeq;
    int64_t Next; // what ReadSample returned after reading this record
    bool operator==(const TRecord&) const = default;
};

// Lets the test framework print records when a comparison fails.
std::ostream& operator<<(std::ostream& aOut, const TRecord& aRecord)
{
    return aOut << "{" << aRecord.Name << ", " << aRecord.SSSeq << ", " << aRecord.Next << "}";
}

std::vector<TRecord> ReadSequentially(const std::string& aFileName)
{
    // Every call's result is kept, including the last one that returns -1. When that call finds no
    // record, its entry repeats the previous sample. The cap of 1000 ends the loop should the
    // reader never return a negative value.
    TSequentialSequenceFileReader reader(aFileName);
    std::vector<TRecord> records;
    TSimpleSequenceSample sample;
    int64_t next;
    do {
        next = reader.ReadSample(sample);
        records.push_back({sample.Name, sample.SSSeq, next});
    } while (next >= 0 && records.size() < 1000);
    return records;
}

std::vector<TRecord> ReadSequentially(const TTempDir& aDir, const std::string& aContent)
{
    // Each call overwrites the same db.fa.
    WriteFile(aDir.File("db.fa"), aContent);
    return ReadSequentially(aDir.File("db.fa"));
}

// Offsets of the lines that start with aMarker, found the plain way.
std::vector<int64_t> HeaderOffsets(const std::string& aBytes, char aMarker)
{
    std::vector<int64_t> offsets;
    for (std::size_t i = 0; i < aBytes.size(); ++i) {
        // A line starts at byte 0 or after LF or CR, so lone CR and CRLF both count. After a CR of
        // a CRLF the next byte is LF, which is never the marker.
        const bool lineStart = i == 0 || aBytes[i - 1] == '\n' || aBytes[i - 1] == '\r';
        if (lineStart && aBytes[i] == aMarker) {
            offsets.push_back(static_cast<int64_t>(i));
        }
    }
    return offsets;
}

TSimpleSequenceSample ReadAt(TRandomSequenceReader& aReader, int64_t aPosition)
{
    // Prefilled so a test can see when ReadSample wrote nothing.
    TSimpleSequenceSample sample{"untouched", "untouched", false};
    aReader.ReadSample(aPosition, sample);
    return sample;
}

} // namespace

// ---- sequential reader

TEST(SequentialReader, PositionsAreExactByteOffsetsWhateverTheLineEnds)
{
    // The same records with LF, CRLF, and a mix of LF, CRLF, lone CR and no final line end.
    for (const char* fixture : {"sequence/lf.fa", "sequence/crlf.fa", "sequence/mixed.fa"}) {
        const std::string bytes = ReadFile(TestData(fixture));
        const auto headers = HeaderOffsets(bytes, '>');
        ASSERT_EQ(headers.size(), 4u) << fixture;
        // The third record's header is ">" alone, so its name is empty; Next values are byte
        // offsets, so they grow with CRLF.
        const std::vector<TRecord> expected = {{"r1 first", "ACGTacgt", headers[1]},
                                               {"r2", "GG", headers[2]},
                                               {"", "TTN n", headers[3]},
                                               {"r4 last", "CCCC", -1}};
        EXPECT_EQ(ReadSequentially(TestData(fixture)), expected) << fixture;
    }
    // Pins the layout of lf.fa, so a changed fixture shows here and not as odd failures above.
    EXPECT_EQ(HeaderOffsets(ReadFile(TestData("sequence/lf.fa")), '>'),
              (std::vector<int64_t>{0, 21, 28, 36}));
}

TEST(SequentialReader, ReadsRecordsAsWritten)
{
    TTempDir dir;
    // In the first case, 5 + 6 + 6 bytes of header and two sequence lines put r2 at 17. A header
    // with nothing after it yields no record, and the sample stays as it was; one blank line after
    // it makes a record with an empty sequence.
    const struct
    {
        const char* What;
        std::string Content;
        std::vector<TRecord> Expected;
    } cases[] = {
        {"the five-line CRLF example",
         ">r1\r\nACGT\r\nACGT\r\n>r2\r\nGG\r\n",
         {{"r1", "ACGTACGT", 17}, {"r2", "GG", -1}}},
        {"empty lines before the first header are skipped", "\n\r\n\n>a\nAC\n", {{"a", "AC", -1}}},
        {"header followed by a header", ">a\n>b\nTT\n", {{"a", "", 3}, {"b", "TT", -1}}},
        {"sequence lines keep case, blanks and any byte",
         std::string(">x y\nac gt\n\x01\x7f*\0N\n", 17),
         {{"x y", std::string("ac gt\x01\x7f*\0N", 10), -1}}},
        {"empty lines inside records are skipped",
         ">a\n\nAC\n\n\nGT\n\n>b\nC",
         {{"a", "ACGT", 13}, {"b", "C", -1}}},
        {"a last header line is read, then the end leaves the sample as it was",
         ">a\nAC\n>b\n",
         {{"a", "AC", 6}, {"a", "AC", -1}}},
        {"a last header line with blank lines after it is a record with no sequence",
         ">a\nAC\n>b\n\n",
         {{"a", "AC", 6}, {"b", "", -1}}},
    };
    // A single TTempDir is reused, as each case overwrites db.fa.
    for (const auto& c : cases) {
        EXPECT_EQ(ReadSequentially(dir, c.Content), c.Expected) << c.What;
    }
}

TEST(SequentialReader, RecognisesTheTypeByTheFirstNonEmptyLine)
{
    TTempDir dir;
    // The first non-empty line decides the type: '>' is FASTA, '@' is FASTQ, and anything else,
    // even a leading space or a ';' comment, is Unknown. A leading UTF-8 mark is skipped first.
    const struct
    {
        std::string Content;
        const char* Type;
    } cases[] = {
        {"\n\r\n>a\nAC\n", "FASTA"},
        {"@a\nAC\n+\nII\n", "FASTQ"},
        {" >a\nAC\n", "Unknown"},
        {";comment\n>a\nAC\n", "Unknown"},
        {"", "Unknown"},
        {"\n\n\r\n", "Unknown"},
        {"\xef\xbb\xbf>a\nAC\n", "FASTA"},
    };
    for (const auto& c : cases) {
        WriteFile(dir.File("db.fa"), c.Content);
        TSequentialSequenceFileReader reader(dir.File("db.fa"));
        EXPECT_EQ(reader.mySequenceType, c.Type) << c.Content;
        // The size counts every byte, including the mark.
        EXPECT_EQ(reader.myFileSize, static_cast<int64_t>(c.Content.size()));
        if (std::string(c.Type) == "Unknown") {
            // Prefilled so the test can see that an Unknown file leaves the sample alone.
            TSimpleSequenceSample sample{"keep", "keep", false};
            EXPECT_EQ(reader.ReadSample(sample), -1);
            EXPECT_EQ(sample.Name, "keep");
        }
    }
}

TEST(SequentialReader, ReadsEveryFastqRecordWithItsExactPosition)
{
    const std::string bytes = ReadFile(TestData("sequence/reads.fq"));
    const auto q2 = static_cast<int64_t>(bytes.find("@q2"));
    const auto q3 = static_cast<int64_t>(bytes.find("@q3"));
    const std::vector<TRecord> expected = {
        {"q1 one", "ACGTACGT", q2}, {"q2", "GGCC", q3}, {"q3", "TTAA", -1}};
    EXPECT_EQ(ReadSequentially(TestData("sequence/reads.fq")), expected);

    TTempDir dir;
    // Trailing blank lines after a FASTQ record add no record.
    EXPECT_EQ(ReadSequentially(dir, "@a\r\nAC\r\n+\r\nII\r\n\r\n\r\n"),
              (std::vector<TRecord>{{"a", "AC", -1}}))
        << "blank lines after the last record make no record";
    // "@a\nAC\n+\nII\n" is 3 + 3 + 2 + 3 bytes, so b starts at 11 even though its quality lines
    // are missing.
    EXPECT_EQ(ReadSequentially(dir, "@a\nAC\n+\nII\n@b\nGGT"),
              (std::vector<TRecord>{{"a", "AC", 11}, {"b", "GGT", -1}}))
        << "a truncated last record is read as far as it goes";
}

TEST(SequentialReader, SkipsAUtf8MarkButKeepsAbsolutePositions)
{
    const std::string bytes = ReadFile(TestData("sequence/bom_utf8.fa"));
    // The 3-byte mark is skipped for reading, but Next still counts from the file's first byte.
    const std::vector<TRecord> expected = {{"u1 \xc3\xa9"
                                            "chantillon",
                                            "ACGT", static_cast<int64_t>(bytes.find(">u2"))},
                                           {"u2", "GGTT", -1}};
    EXPECT_EQ(ReadSequentially(TestData("sequence/bom_utf8.fa")), expected);
}

TEST(SequentialReader, AMissingFileIsReportedAndReadsAsEmpty)
{
    TTempDir dir;
    TMessageCapture messages;
    TSequentialSequenceFileReader reader(dir.File("nothing.fa"));
    // The message holds CRLF before the path.
    EXPECT_EQ(messages.Messages(), std::vector<std::string>{"Could not read or find file: \r\n" +
                                                            dir.File("nothing.fa")});
    // A file that cannot be read gets the type "n.n.", not "Unknown".
    EXPECT_EQ(reader.mySequenceType, "n.n.");
    TSimpleSequenceSample sample;
    EXPECT_EQ(reader.ReadSample(sample), -1);
}

TEST(SequentialReader, AFolderIsReportedLikeAMissingFile)
{
    TTempDir dir;
    ::mkdir(dir.File("folder.fa").c_str(), 0755);
    TMessageCapture messages;
    TSequentialSequenceFileReader reader(dir.File("folder.fa"));
    // A folder gets the same type as a missing file; only the type and the read are checked here.
    EXPECT_EQ(reader.mySequenceType, "n.n.");
    TSimpleSequenceSample sample;
    EXPECT_EQ(reader.ReadSample(sample), -1);
}

TEST(SequentialReader, AFileThatShrinksWhileOpenEndsCleanly)
{
    TTempDir dir;
    std::string content;
    // About 200000 records of under 20 bytes each, so the cut at 1.5 MB falls well inside the
    // file.
    for (int i = 0; i < 200'000; ++i) {
        content += ">r" + std::to_string(i) + "\nACGTACGTAC\n";
    }
    WriteFile(dir.File("db.fa"), content);
    TSequentialSequenceFileReader reader(dir.File("db.fa"));
    TSimpleSequenceSample sample;
    ASSERT_GE(reader.ReadSample(sample), 0);
    // The file is cut after the first read, and the reader must then end with a negative result.
    ASSERT_EQ(::truncate(dir.File("db.fa").c_str(), 1'500'000), 0);
    int records = 1;
    while (reader.ReadSample(sample) >= 0) {
        ++records;
    }
    // Fewer records than written shows that the cut was noticed.
    EXPECT_LT(records, 200'000);
}

// ---- random-access reader

TEST(RandomReader, ReadsTheRecordAtOrAfterAPosition)
{
    // Each fixture holds the same four records with LF, CRLF or mixed line ends.
    for (const char* fixture : {"sequence/lf.fa", "sequence/crlf.fa", "sequence/mixed.fa"}) {
        const std::string bytes = ReadFile(TestData(fixture));
        const auto headers = HeaderOffsets(bytes, '>');
        TRandomSequenceReader reader(TestData(fixture));
        ASSERT_EQ(reader.mySequenceType, "FASTA");
        // A position gives the record whose header starts there. Any other position gives the next
        // header after it, since the record it falls in has already begun.
        const struct
        {
            int64_t Position;
            const char* Name;
            const char* SSSeq;
        } cases[] = {
            {0, "r1 first", "ACGTacgt"},
            {headers[1], "r2", "GG"},
            {headers[1] - 1, "r2", "GG"}, // on the line end before a header
            {1, "r2", "GG"},              // inside a header line: that record has begun
            {headers[2] + 1, "r4 last", "CCCC"},
            {headers[3], "r4 last", "CCCC"}, // the last record needs no header after it
        };
        for (const auto& c : cases) {
            const auto sample = ReadAt(reader, c.Position);
            EXPECT_EQ(sample.Name, c.Name) << fixture << " at " << c.Position;
            EXPECT_EQ(sample.SSSeq, c.SSSeq) << fixture << " at " << c.Position;
        }
        // At the header of the record whose header is ">" alone, the name is empty.
        EXPECT_EQ(ReadAt(reader, headers[2]).Name, "") << "a header \">\" alone";
        // At or past the file's end no record follows, so the sample is not written.
        EXPECT_EQ(ReadAt(reader, static_cast<int64_t>(bytes.size())).Name, "untouched");
        EXPECT_EQ(ReadAt(reader, 1'000'000).Name, "untouched");
    }
}

TEST(RandomReader, ReadsEveryRecordWhereTheSequentialReaderPutIt)
{
    // The BOM and FASTQ fixtures are included, so positions after a mark and in FASTQ also agree.
    for (const char* fixture : {"sequence/lf.fa", "sequence/crlf.fa", "sequence/mixed.fa",
                                "sequence/reads.fq", "sequence/bom_utf8.fa"}) {
        const auto records = ReadSequentially(TestData(fixture));
        TRandomSequenceReader reader(TestData(fixture));
        // The first read starts at 0; each later one starts at the previous record's Next.
        int64_t position = 0;
        for (const auto& record : records) {
            const auto sample = ReadAt(reader, position);
            EXPECT_EQ(sample.Name, record.Name) << fixture << " at " << position;
            EXPECT_EQ(sample.SSSeq, record.SSSeq) << fixture << " at " << position;
            // The last Next is -1 but is never used, as the loop ends there.
            position = record.Next;
        }
    }
}

TEST(RandomReader, StartsAfterCommentLinesAndJoinsSplitSequences)
{
    TTempDir dir;
    WriteFile(dir.File("db.fa"), ";made by hand\n\n>a\nAC\n\n\nGT\r\n\r\nTT\n>b\nG\n");
    TRandomSequenceReader reader(dir.File("db.fa"));
    // The comment line is the first non-empty line, so the file is Unknown and nothing is read
    // from it.
    EXPECT_EQ(reader.mySequenceType, "Unknown") << "the first non-empty line decides the type";
    EXPECT_EQ(ReadAt(reader, 0).Name, "untouched");

    WriteFile(dir.File("db2.fa"), "\n\n>a\nAC\n\n\nGT\r\n\r\nTT\n>b\nG\n");
    TRandomSequenceReader reader2(dir.File("db2.fa"));
    const auto sample = ReadAt(reader2, 0);
    EXPECT_EQ(sample.Name, "a");
    // Lines separated by blank lines and by mixed line ends join into one sequence.
    EXPECT_EQ(sample.SSSeq, "ACGTTT");
}

TEST(RandomReader, DetectsTheEncodingByItsByteOrderMark)
{
    TTempDir dir;
    WriteFile(dir.File("tiny.fa"), ">");
    WriteFile(dir.File("empty.fa"), "");
    const struct
    {
        std::string File;
        TTextEncoding Encoding;
        // The mark's length in bytes: 3 for UTF-8 and 2 for UTF-16.
        int32_t Offset;
        const char* Type;
    } cases[] = {
        {TestData("sequence/lf.fa"), TTextEncoding::ASCII, 0, "FASTA"},
        {TestData("sequence/bom_utf8.fa"), TTextEncoding::UTF8, 3, "FASTA"},
        {TestData("sequence/bom_utf16le.fa"), TTextEncoding::UTF16LE, 2, "FASTA"},
        {TestData("sequence/bom_utf16be.fa"), TTextEncoding::UTF16BE, 2, "FASTA"},
        {dir.File("tiny.fa"), TTextEncoding::ASCII, 0, "FASTA"},
        {dir.File("empty.fa"), TTextEncoding::ASCII, 0, "Unknown"},
    };
    for (const auto& c : cases) {
        TRandomSequenceReader reader(c.File);
        EXPECT_EQ(reader.Encoding, c.Encoding) << c.File;
        EXPECT_EQ(reader.FS_Offset, c.Offset) << c.File;
        EXPECT_EQ(reader.mySequenceType, c.Type) << c.File;
    }
}

TEST(RandomReader, ReadsTextAfterTheMarkEvenWhenAskedForAPositionInsideIt)
{
    for (const char* fixture :
         {"sequence/bom_utf8.fa", "sequence/bom_utf16le.fa", "sequence/bom_utf16be.fa"}) {
        TRandomSequenceReader reader(TestData(fixture));
        // Positions 0 to 2 lie inside or at the end of the mark, and all give the first record.
        for (int64_t position : {0, 1, 2}) {
            const auto sample = ReadAt(reader, position);
            // All three encodings give the same UTF-8 name bytes, so UTF-16 text comes back as
            // UTF-8.
            EXPECT_EQ(sample.Name, "u1 \xc3\xa9"
                                   "chantillon")
                << fixture << " at " << position;
            EXPECT_EQ(sample.SSSeq, "ACGT") << fixture << " at " << position;
        }
        // Position 10 is a byte offset inside the first header, in UTF-16 files as well, so the
        // second record follows.
        const auto second = ReadAt(reader, 10);
        EXPECT_EQ(second.Name, "u2") << fixture;
        EXPECT_EQ(second.SSSeq, "GGTT") << fixture;
    }
}

TEST(RandomReader, FindsFastqHeadersAndNotQualityLinesThatLookLikeThem)
{
    const std::string bytes = ReadFile(TestData("sequence/reads.fq"));
    TRandomSequenceReader reader(TestData("sequence/reads.fq"));
    ASSERT_EQ(reader.mySequenceType, "FASTQ");
    // This line begins with '@' but is q2's quality, as its length matches q2's sequence.
    const int64_t qualityOfQ2 = static_cast<int64_t>(bytes.find("@III"));
    const struct
    {
        int64_t Position;
        const char* Name;
        const char* SSSeq;
    } cases[] = {
        {0, "q1 one", "ACGTACGT"},
        {5, "q2", "GGCC"},
        {qualityOfQ2, "q3", "TTAA"}, // "@III" is q2's quality line, not a header
        {static_cast<int64_t>(bytes.find("@q3")), "q3", "TTAA"},
    };
    for (const auto& c : cases) {
        const auto sample = ReadAt(reader, c.Position);
        EXPECT_EQ(sample.Name, c.Name) << c.Position;
        EXPECT_EQ(sample.SSSeq, c.SSSeq) << c.Position;
    }

    TTempDir dir;
    WriteFile(dir.File("cut.fq"), "@a\nAC\n+\nII\n@b\nGG");
    TRandomSequenceReader cut(dir.File("cut.fq"));
    // Position 11 is b's header, and its missing quality lines do not stop the read.
    EXPECT_EQ(ReadAt(cut, 11).Name, "b");
    EXPECT_EQ(ReadAt(cut, 11).SSSeq, "GG") << "a truncated last record";
}

TEST(RandomReader, ReadsAtPositionsBeyondFourGibibytes)
{
    TTempDir dir;
    const std::string file = dir.File("sparse.fa");
    // Above 4 GiB, so positions must not be cut to 32 bits.
    const int64_t farPosition = (int64_t{5} << 30) + 7;
    // Written from farPosition - 1, so the '\n' comes just before and the '>' lands exactly at
    // farPosition.
    const std::string far = "\n>far away\nACGTTGCA\n";
    WriteFile(file, ">near\nAC\n");
    {
        const int handle = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(handle, 0);
        // Writing past the end leaves zero bytes in between, so no real 5 GiB of data is written.
        ASSERT_EQ(::pwrite(handle, far.data(), far.size(), farPosition - 1),
                  static_cast<ssize_t>(far.size()));
        ::close(handle);
    }
    TRandomSequenceReader reader(file);
    // The size counts up to the last byte written, the zero stretch included.
    ASSERT_EQ(reader.myFileSize, farPosition - 1 + static_cast<int64_t>(far.size()));
    const auto sample = ReadAt(reader, farPosition);
    EXPECT_EQ(sample.Name, "far away");
    EXPECT_EQ(sample.SSSeq, "ACGTTGCA");
}

TEST(RandomReader, MissingAndForeignFilesLeaveTheSampleUntouched)
{
    TTempDir dir;
    {
        TMessageCapture messages;
        TRandomSequenceReader reader(dir.File("gone.fa"));
        EXPECT_EQ(
            messages.Messages(),
            std::vector<std::string>{"Could not read or find file: \r\n" + dir.File("gone.fa")});
        EXPECT_EQ(reader.mySequenceType, "n.n.");
        EXPECT_EQ(ReadAt(reader, 0).Name, "untouched");
    }
    // The first line begins with NUL, so the type is Unknown.
    WriteFile(dir.File("binary.fa"), std::string("\0\x01\x02>x\nAC\n", 9));
    TRandomSequenceReader reader(dir.File("binary.fa"));
    EXPECT_EQ(reader.mySequenceType, "Unknown");
    // Even at the '>' of an Unknown file nothing is read.
    EXPECT_EQ(ReadAt(reader, 3).Name, "untouched");
}

// ---- random-access reader, many records at once

namespace {

// Random sequence files that stress the line handling: LF, CRLF and lone CR mixed, empty lines,
// text before the first record, records of many lines and very long lines, FASTQ quality lines
// that start with "@" or "+", a file that ends without a line end.
std::string RandomSequenceFile(std::mt19937& aRandom, bool aFastq)
{
    const auto below = [&aRandom](uint32_t aLimit) {
        // A uniform number from 0 to aLimit - 1.
        return std::uniform_int_distribution<uint32_t>(0, aLimit - 1)(aRandom);
    };
    const auto lineEnd = [&] {
        const uint32_t pick = below(10);
        // LF 5 times in 10, CRLF 3 times, and a lone CR 2 times.
        return pick < 5 ? "\n" : pick < 8 ? "\r\n" : "\r";
    };
    const auto text = [&](std::size_t aLength, std::string_view aAlphabet) {
        std::string result(aLength, ' ');
        for (char& c : result) {
            c = aAlphabet[below(static_cast<uint32_t>(aAlphabet.size()))];
        }
        return result;
    };
    std::string file;
    // A quarter of the files start with a UTF-8 mark.
    if (below(4) == 0) {
        file += "\xEF\xBB\xBF";
    }
    if (below(4) == 0) {
        // A quarter start with blank lines: 0 to 2 LF, then one random line end.
        file += std::string(below(3), '\n') + lineEnd();
    }
    const uint32_t records = 1 + below(40);
    for (uint32_t r = 0; r < records; ++r) {
        // About one record in 15 is long, with 4000 to 23999 bases.
        const bool longRecord = below(15) == 0;
        const std::string sequence =
            text(longRecord ? 4000 + below(20000) : below(300), "ACGTacgtN");
        if (aFastq) {
            // The header text may hold '@' and '+' after the name.
            file += "@r" + std::to_string(r) + text(below(8), " x@+") + lineEnd();
            file += sequence + lineEnd();
            file += "+" + text(below(3), "x") + lineEnd();
            // Quality lines may start with '@' or '+'; their length equals the sequence's, which
            // is the only way to tell them from headers.
            file += text(sequence.size(), "@+I#") + lineEnd();
        } else {
            // FASTA headers may hold '>' and '@' after the name, never at a line start.
            file += ">r" + std::to_string(r) + text(below(8), " x>@") + lineEnd();
            for (std::size_t at = 0; at < sequence.size();) {
                const std::size_t length =
                    longRecord && below(2) == 0 ? sequence.size() : 1 + below(80);
                file += sequence.substr(at, length) + lineEnd();
                at += length;
                // Each blank line is added with odds of 1 in 6, so runs of them occur.
                while (below(6) == 0) {
                    file += lineEnd();
                }
            }
        }
    }
    if (below(3) == 0) {
        // One file in 3 ends with no line end, so its last line stops mid-record.
        while (!file.empty() && (file.back() == '\n' || file.back() == '\r')) {
            file.pop_back();
        }
    }
    return file;
}

} // namespace

TEST(RandomReader, ReadsManySamplesAsReadSampleReadsEach)
{
    std::mt19937 random(7);
    TTempDir dir;
    for (int f = 0; f < 60; ++f) {
        // Every third file is FASTQ.
        const bool fastq = f % 3 == 2;
        const std::string bytes = RandomSequenceFile(random, fastq);
        const std::string file = dir.File("db" + std::to_string(f) + (fastq ? ".fq" : ".fa"));
        WriteFile(file, bytes);
        TRandomSequenceReader reader(file);
        ASSERT_EQ(reader.mySequenceType, fastq ? "FASTQ" : "FASTA") << f;

        // Every position of small files and beyond their end; a random share of larger ones.
        std::vector<int64_t> positions;
        // Files under 3000 bytes test every position. Larger ones test about 1 in (1 + size /
        // 1500), e.g. 1 in 21 for 30000 bytes, so roughly 1500 positions each.
        const uint32_t share =
            bytes.size() < 3000 ? 1 : 1 + static_cast<uint32_t>(bytes.size() / 1500);
        // The loop runs 3 past the end, so past-end positions are tested too.
        for (int64_t p = 0; p < static_cast<int64_t>(bytes.size()) + 3; ++p) {
            if (random() % share == 0) {
                positions.push_back(p);
            }
        }
        std::vector<TSimpleSequenceSample> expected;
        for (const int64_t p : positions) {
            TSimpleSequenceSample sample;
            // The reference comes one at a time from ReadSample on a fresh sample each time.
            reader.ReadSample(p, sample);
            expected.push_back(sample);
        }
        // Ascending, as a search reads them, and in a shuffled order.
        std::vector<std::size_t> order(positions.size());
        std::iota(order.begin(), order.end(), 0);
        // First in ascending order, as a search asks, then shuffled, so ReadSamples must accept
        // any order.
        for (const bool shuffled : {false, true}) {
            if (shuffled) {
                std::shuffle(order.begin(), order.end(), random);
            }
            std::vector<int64_t> asked;
            for (const std::size_t i : order) {
                asked.push_back(positions[i]);
            }
            std::size_t calls = 0;
            ASSERT_TRUE(
                reader.ReadSamples(asked, [&](std::size_t aIndex, TSimpleSequenceSample& aSample) {
                    // Calls come once per position, in the order asked, with aIndex indexing the
                    // asked list.
                    EXPECT_EQ(aIndex, calls++);
                    const TSimpleSequenceSample& want = expected[order[aIndex]];
                    EXPECT_EQ(aSample.Name, want.Name) << "file " << f << " at " << asked[aIndex];
                    EXPECT_EQ(aSample.SSSeq, want.SSSeq) << "file " << f << " at " << asked[aIndex];
                    // Returning false after the first mismatch stops further calls and keeps the
                    // output short.
                    return !testing::Test::HasFailure();
                }));
            // The whole file is printed on failure so the case can be rebuilt.
            ASSERT_FALSE(testing::Test::HasFailure()) << bytes;
            EXPECT_EQ(calls, asked.size());
        }
    }
}

// Positions far apart and close together, between short records and records of tens of
// kilobytes, so that stretches are read alone, joined, and read again longer for a record that
// runs past them: the records, and the two bytes at each position, are those of the file.
TEST(RandomReader, ManySamplesFarApartAndLongRecordsAmongShortOnes)
{
    std::mt19937 random(11);
    const auto below = [&random](uint32_t aLimit) {
        return std::uniform_int_distribution<uint32_t>(0, aLimit - 1)(random);
    };
    for (const bool fastq : {false, true}) {
        std::string bytes;
        for (int r = 0; bytes.size() < 1'500'000; ++r) {
            // One record in 12 is 20000 to 99999 bases; the rest are 100 to 249.
            const std::size_t length = below(12) == 0 ? 20'000 + below(80'000) : 100 + below(150);
            std::string sequence(length, 'A');
            for (char& c : sequence) {
                c = "ACGT"[below(4)];
            }
            bytes += (fastq ? "@r" : ">r") + std::to_string(r) + "\n" + sequence + "\n";
            if (fastq) {
                bytes += "+\n" + std::string(length, 'I') + "\n";
            }
        }
        TTempDir dir;
        WriteFile(dir.File("db"), bytes);
        TRandomSequenceReader reader(dir.File("db"));
        std::vector<int64_t> positions;
        for (int64_t p = 0; p < static_cast<int64_t>(bytes.size());) {
            positions.push_back(p);
            const uint32_t pick = below(4);
            // Steps are 1 to 300 a quarter of the time, up to 16000 another quarter, and up to
            // 120000 otherwise.
            p += pick == 0 ? 1 + below(300) : pick == 1 ? 1 + below(16'000) : 1 + below(120'000);
        }
        // Two bytes for each position, which ReadSamples fills: the byte before it and the byte at
        // it.
        std::vector<unsigned char> startBytes(2 * positions.size(), 0);
        std::size_t calls = 0;
        ASSERT_TRUE(reader.ReadSamples(
            positions,
            [&](std::size_t aIndex, TSimpleSequenceSample& aSample) {
                ++calls;
                TSimpleSequenceSample want;
                // The reference is read with ReadSample on the same reader from inside the
                // callback, so the two calls must not disturb each other.
                reader.ReadSample(positions[aIndex], want);
                EXPECT_EQ(aSample.Name, want.Name) << positions[aIndex];
                EXPECT_EQ(aSample.SSSeq, want.SSSeq) << positions[aIndex];
                return !testing::Test::HasFailure();
            },
            startBytes));
        EXPECT_EQ(calls, positions.size());
        // Index 0 is skipped, as position 0 has no byte before it; the loop stops at the first
        // failure.
        for (std::size_t i = 1; i < positions.size() && !testing::Test::HasFailure(); ++i) {
            const auto p = static_cast<std::size_t>(positions[i]);
            EXPECT_EQ(startBytes[2 * i], static_cast<unsigned char>(bytes[p - 1])) << p;
            EXPECT_EQ(startBytes[2 * i + 1], static_cast<unsigned char>(bytes[p])) << p;
        }
    }
}

TEST(RandomReader, ReadsManySamplesOnSeveralThreadsAtOnce)
{
    std::mt19937 random(8);
    TTempDir dir;
    std::string bytes;
    while (bytes.size() < 200'000) {
        bytes += RandomSequenceFile(random, false);
    }
    WriteFile(dir.File("db.fa"), bytes);
    // The concatenated files give the offsets of every '>' at a line start, and the reference
    // reads exactly those.
    const auto headers = HeaderOffsets(bytes, '>');
    TRandomSequenceReader reader(dir.File("db.fa"));
    std::vector<TSimpleSequenceSample> expected(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        reader.ReadSample(headers[i], expected[i]);
    }
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, so no counter is shared.
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        // Four threads, five rounds each, all through one reader.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                reader.ReadSamples(headers,
                                   [&](std::size_t aIndex, TSimpleSequenceSample& aSample) {
                                       // A mismatch adds 1 through the bool-to-int conversion.
                                       wrong[t] += aSample.Name != expected[aIndex].Name ||
                                                   aSample.SSSeq != expected[aIndex].SSSeq;
                                       return true;
                                   });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

TEST(RandomReader, ManySamplesStopWhenAskedAndLeaveOtherFilesToReadSample)
{
    TTempDir dir;
    WriteFile(dir.File("db.fa"), ">a\nAC\n>b\nGG\n>c\nTT\n");
    TRandomSequenceReader reader(dir.File("db.fa"));
    std::vector<std::string> names;
    EXPECT_TRUE(reader.ReadSamples(std::vector<int64_t>{0, 6, 12},
                                   [&](std::size_t, TSimpleSequenceSample& aSample) {
                                       names.push_back(aSample.Name);
                                       // False on the second call stops the run before "c", yet
                                       // ReadSamples still returns true.
                                       return names.size() < 2;
                                   }));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

    // UTF-16 text is left to ReadSample; a file of another kind gives empty samples, as
    // ReadSample leaves a fresh one.
    TRandomSequenceReader utf16(TestData("sequence/bom_utf16le.fa"));
    int calls = 0;
    // For UTF-16 text ReadSamples returns false and calls nothing, so the caller must read those
    // records with ReadSample.
    EXPECT_FALSE(
        utf16.ReadSamples(std::vector<int64_t>{0}, [&](std::size_t, TSimpleSequenceSample&) {
            ++calls;
            return true;
        }));
    // calls is reused and stays 0 here, so 2 is expected after the next file.
    EXPECT_EQ(calls, 0);
    WriteFile(dir.File("binary.fa"), std::string("\0\x01\x02>x\nAC\n", 9));
    TRandomSequenceReader foreign(dir.File("binary.fa"));
    EXPECT_TRUE(foreign.ReadSamples(std::vector<int64_t>{0, 3},
                                    [&](std::size_t, TSimpleSequenceSample& aSample) {
                                        // An Unknown file still calls back once per position, each
                                        // time with empty fields.
                                        EXPECT_EQ(aSample.Name, "");
                                        EXPECT_EQ(aSample.SSSeq, "");
                                        ++calls;
                                        return true;
                                    }));
    EXPECT_EQ(calls, 2);
}

// ---- writer

TEST(SequenceWriter, WritesLinesEndedByCrLf)
{
    TTempDir dir;
    {
        // The type passed in is kept as given.
        TSequentialSequenceFileWriter writer(dir.File("out.fa"), "FASTA");
        writer.WriteLine(">a");
        writer.WriteLine("ACGT");
        writer.WriteLine("");
        EXPECT_EQ(writer.mySequenceType, "FASTA");
    }
    // Each WriteLine adds CRLF, an empty line too, and the content is there once the writer has
    // left scope.
    EXPECT_EQ(ReadFile(dir.File("out.fa")), ">a\r\nACGT\r\n\r\n");
}

TEST(SequenceWriter, ReplacesAnExistingFileEvenWhenNothingIsWritten)
{
    TTempDir dir;
    WriteFile(dir.File("out.fa"), "old content");
    {
        TSequentialSequenceFileWriter writer(dir.File("out.fa"), "whatever");
        // A type other than FASTA is stored as FASTA.
        EXPECT_EQ(writer.mySequenceType, "FASTA");
    }
    // Leaving scope normally replaces the file, even with nothing written, and leaves no extra
    // file in the folder.
    EXPECT_EQ(ReadFile(dir.File("out.fa")), "");
    EXPECT_EQ(ListFolder(dir.Path()), std::vector<std::string>{"out.fa"});
}

TEST(SequenceWriter, KeepsTheOldFileWhenWritingFails)
{
    TTempDir dir;
    WriteFile(dir.File("out.fa"), "old content");
    try {
        TSequentialSequenceFileWriter writer(dir.File("out.fa"), "FASTA");
        writer.WriteLine(">a");
        throw std::runtime_error("export interrupted");
    } catch (const std::runtime_error&) {
    }
    // Leaving scope through an exception keeps the old content and leaves no extra file.
    EXPECT_EQ(ReadFile(dir.File("out.fa")), "old content");
    EXPECT_EQ(ListFolder(dir.Path()), std::vector<std::string>{"out.fa"});
}

TEST(SequenceWriter, AFileThatCannotBeCreatedRaisesAnError)
{
    TTempDir dir;
    // A missing folder makes the constructor throw TFileError.
    EXPECT_THROW(TSequentialSequenceFileWriter(dir.File("no/such/folder/out.fa"), "FASTA"),
                 TFileError);
}
