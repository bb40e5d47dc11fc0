// Compressed sequence files: every kind of text gives the records and positions of its
// uncompressed twin, through both readers; damaged data is an error that names the byte.

#include "platform/KV_Platform.h"
#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequenceSource.h"
#include "sequence/KV_SequentialFileReader.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <zlib.h>

namespace {

// One gzip member holding aText.
std::string GzipMember(std::string_view aText, int aLevel = 6)
{
    z_stream z{};
    deflateInit2(&z, aLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, aText.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aText.data()));
    z.avail_in = static_cast<uInt>(aText.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void PutLe(std::string& aOut, uint32_t aValue, int aBytes)
{
    for (int i = 0; i < aBytes; ++i) {
        aOut += static_cast<char>((aValue >> (8 * i)) & 0xFF);
    }
}

// BGZF as bgzip writes it: blocks of at most 65,280 bytes of text, each a gzip member with a
// "BC" field giving its size, then the empty end-of-file block.
std::string Bgzf(std::string_view aText)
{
    std::string out;
    auto block = [&](std::string_view aPart) {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string data(deflateBound(&z, aPart.size()) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aPart.data()));
        z.avail_in = static_cast<uInt>(aPart.size());
        z.next_out = reinterpret_cast<Bytef*>(data.data());
        z.avail_out = static_cast<uInt>(data.size());
        deflate(&z, Z_FINISH);
        data.resize(z.total_out);
        deflateEnd(&z);
        out += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
        PutLe(out, static_cast<uint32_t>(18 + data.size() + 8 - 1), 2);
        out += data;
        PutLe(out,
              static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(aPart.data()),
                                          static_cast<uInt>(aPart.size()))),
              4);
        PutLe(out, static_cast<uint32_t>(aPart.size()), 4);
    };
    for (std::size_t at = 0; at < aText.size(); at += 65280) {
        block(aText.substr(at, 65280));
    }
    block({});
    return out;
}

// A FASTQ or FASTA text of random reads, some sequences wrapped (FASTA) and CRLF line ends here
// and there, large enough for several gzip access points.
std::string RandomReads(bool aFastq, std::size_t aBytes, unsigned aSeed)
{
    std::mt19937 random(aSeed);
    std::string text;
    for (int n = 0; text.size() < aBytes; ++n) {
        const char* end = random() % 5 == 0 ? "\r\n" : "\n";
        std::string bases(50 + random() % 200, 'A');
        for (char& c : bases) {
            c = "ACGT"[random() % 4];
        }
        if (aFastq) {
            text += "@read" + std::to_string(n) + end + bases + end + "+" + end +
                    std::string(bases.size(), random() % 2 ? '@' : 'I') + end;
        } else {
            text += ">read" + std::to_string(n) + end + bases.substr(0, 70) + end;
            if (bases.size() > 70) {
                text += bases.substr(70) + end;
            }
        }
    }
    return text;
}

struct TRead
{
    std::string Name;
    std::string SSSeq;
    int64_t Next;
    bool operator==(const TRead&) const = default;
};

std::vector<TRead> ReadAll(TSequentialSequenceFileReader& aReader)
{
    std::vector<TRead> reads;
    TSimpleSequenceSample sample;
    int64_t next;
    do {
        next = aReader.ReadSample(sample);
        reads.push_back({sample.Name, sample.SSSeq, next});
    } while (next >= 0);
    return reads;
}

// File positions of the blocks of a BGZF file, taken from their size fields.
std::vector<std::size_t> BgzfBlockStarts(const std::string& aBytes)
{
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at + 18 <= aBytes.size();) {
        starts.push_back(at);
        at += (static_cast<unsigned char>(aBytes[at + 16]) |
               static_cast<unsigned char>(aBytes[at + 17]) << 8) +
              1u;
    }
    return starts;
}

// Replaces aFileName's bytes and keeps its size and modification time, as damage on disk would.
void DamageKeepingTime(const std::string& aFileName, const std::string& aBytes)
{
    struct stat before;
    ASSERT_EQ(::stat(aFileName.c_str(), &before), 0);
    WriteFile(aFileName, aBytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, aFileName.c_str(), times, 0), 0);
}

std::vector<int64_t> PositionsOf(const std::vector<TRead>& aReads, int64_t aFirst)
{
    std::vector<int64_t> positions{aFirst};
    for (const TRead& read : aReads) {
        if (read.Next >= 0) {
            positions.push_back(read.Next);
        }
    }
    return positions;
}

} // namespace

TEST(SequenceSource, CompressedTextsReadAsTheirUncompressedTwin)
{
    TTempDir dir;
    for (const bool fastq : {false, true}) {
        const std::string text = RandomReads(fastq, 3 << 20, fastq ? 7 : 8);
        const std::string half1 = text.substr(0, text.size() / 3);
        const std::string half2 = text.substr(text.size() / 3);
        const struct
        {
            const char* Name;
            std::string Bytes;
            TCompression Kind;
        } kinds[] = {
            {"plain.txt", text, TCompression::None},
            {"one.gz", GzipMember(text), TCompression::Gzip},
            {"fast.gz", GzipMember(text, 1), TCompression::Gzip},
            {"members.gz", GzipMember(half1) + GzipMember(half2), TCompression::Gzip},
            {"blocks.gz", Bgzf(text), TCompression::Bgzf},
            // A BGZF start followed by a plain member: read as plain gzip once that shows.
            {"mixed.gz", Bgzf(half1) + GzipMember(half2), TCompression::Gzip},
        };
        WriteFile(dir.File("twin"), text);
        TSequentialSequenceFileReader twin(dir.File("twin"));
        const std::vector<TRead> expected = ReadAll(twin);
        ASSERT_GT(expected.size(), 1000u);
        const std::vector<int64_t> positions = PositionsOf(expected, 0);
        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind.Name);
            const std::string file = dir.File(kind.Name);
            WriteFile(file, kind.Bytes);
            TSequentialSequenceFileReader sequential(file);
            EXPECT_EQ(sequential.mySequenceType, fastq ? "FASTQ" : "FASTA");
            EXPECT_EQ(sequential.Compression, kind.Kind);
            EXPECT_TRUE(ReadAll(sequential) == expected);

            TRandomSequenceReader random(file, dir.File(std::string(kind.Name) + ".points"));
            EXPECT_EQ(random.myFileSize, static_cast<int64_t>(text.size()));
            // Backwards, then forwards in batches, as a search asks.
            for (std::size_t i = positions.size(); i-- > 0;) {
                if (i % 97 != 0) {
                    continue;
                }
                TSimpleSequenceSample sample;
                random.ReadSample(positions[i], sample);
                ASSERT_EQ(sample.Name, expected[i].Name) << positions[i];
                ASSERT_EQ(sample.SSSeq, expected[i].SSSeq) << positions[i];
            }
            std::size_t checked = 0;
            for (std::size_t first = 0; first < positions.size(); first += 700) {
                std::vector<int64_t> batch;
                std::vector<std::size_t> which;
                for (std::size_t i = first; i < positions.size() && i < first + 700;
                     i += 1 + i % 5) {
                    batch.push_back(positions[i]);
                    which.push_back(i);
                }
                random.ReadSamples(batch, [&](std::size_t aIndex, TSimpleSequenceSample& aSample) {
                    EXPECT_EQ(aSample.Name, expected[which[aIndex]].Name);
                    EXPECT_EQ(aSample.SSSeq, expected[which[aIndex]].SSSeq);
                    ++checked;
                    return true;
                });
            }
            EXPECT_GT(checked, positions.size() / 4);
        }
    }
}

TEST(SequenceSource, AccessPointsAreKeptAndJudgedByTheirFile)
{
    TTempDir dir;
    const std::string text = RandomReads(true, 4 << 20, 3);
    const std::string gz = dir.File("reads.fq.gz");
    WriteFile(gz, GzipMember(text));
    const std::string points = AccessPointFileNameOf(dir.File("reads.fq.kvidx"));
    EXPECT_EQ(points, dir.File("reads.fq.kvgzi"));
    {
        TSequentialSequenceFileReader reader(gz);
        reader.KeepAccessPoints(points);
        ReadAll(reader);
    }
    auto loaded = LoadAccessPoints(points, gz);
    ASSERT_NE(loaded, nullptr);
    EXPECT_GE(loaded->Points.size(), 3u);
    EXPECT_EQ(loaded->TextSize, static_cast<int64_t>(text.size()));
    for (const TAccessPoint& point : loaded->Points) {
        const std::vector<unsigned char> window = WindowOf(*loaded, point);
        EXPECT_EQ(std::string(window.begin(), window.end()),
                  text.substr(static_cast<std::size_t>(point.TextPosition) - 32768, 32768));
    }
    // A damaged window is refused, never used as a wrong dictionary.
    {
        std::string bytes = ReadFile(points);
        bytes[static_cast<std::size_t>(loaded->Points[1].WindowOffset) + 100] ^= 0x55;
        WriteFile(points + ".damaged", bytes);
        auto damaged = LoadAccessPoints(points + ".damaged", gz);
        ASSERT_NE(damaged, nullptr);
        EXPECT_NO_THROW(WindowOf(*damaged, damaged->Points[0]));
        EXPECT_THROW(WindowOf(*damaged, damaged->Points[1]), TFormatError);
        // A file cut inside its windows is refused as a whole.
        WriteFile(points + ".cut", bytes.substr(0, bytes.size() - 1));
        EXPECT_EQ(LoadAccessPoints(points + ".cut", gz), nullptr);
    }
    // Another file under the same name: the points are stale.
    WriteFile(gz, GzipMember(text + "@x\nAC\n+\nII\n"));
    EXPECT_EQ(LoadAccessPoints(points, gz), nullptr);
    WriteFile(points, "KVGZI003 but cut short");
    EXPECT_EQ(LoadAccessPoints(points, gz), nullptr);
}

TEST(SequenceSource, BgzfBlockTableIsKeptAndJudgedByItsFile)
{
    TTempDir dir;
    const std::string text = RandomReads(true, 1 << 20, 4);
    WriteFile(dir.File("twin.fq"), text);
    TSequentialSequenceFileReader twin(dir.File("twin.fq"));
    const std::vector<TRead> expected = ReadAll(twin);
    const std::vector<int64_t> positions = PositionsOf(expected, 0);
    const std::string gz = dir.File("reads.fq.gz");
    std::string bgzf = Bgzf(text);
    WriteFile(gz, bgzf);
    const std::string table = AccessPointFileNameOf(dir.File("reads.fq.kvidx"));
    {
        TSequentialSequenceFileReader reader(gz);
        reader.KeepAccessPoints(table);
        EXPECT_TRUE(ReadAll(reader) == expected);
    }
    ASSERT_TRUE(FileExists(table));
    const auto expectTwin = [&](TRandomSequenceReader& aReader) {
        EXPECT_EQ(aReader.myFileSize, static_cast<int64_t>(text.size()));
        for (std::size_t i = 0; i < positions.size(); i += 37) {
            TSimpleSequenceSample sample;
            aReader.ReadSample(positions[i], sample);
            ASSERT_EQ(sample.Name, expected[i].Name) << positions[i];
            ASSERT_EQ(sample.SSSeq, expected[i].SSSeq) << positions[i];
        }
    };
    // The table is what a search reads by: with the end-of-file block damaged (size and time
    // kept), walking the file would fail, the records are still found.
    std::string noEnd = bgzf;
    noEnd.replace(noEnd.size() - 28, 28, 28, '\x55');
    DamageKeepingTime(gz, noEnd);
    {
        TRandomSequenceReader reader(gz, table);
        ASSERT_EQ(reader.mySequenceType, "FASTQ") << reader.OpenError;
        expectTwin(reader);
    }
    DamageKeepingTime(gz, bgzf);
    // A damaged table is not used: the blocks are walked again and the table rewritten.
    std::string bytes = ReadFile(table);
    bytes[bytes.size() / 2] ^= 0x10;
    WriteFile(table, bytes);
    {
        TRandomSequenceReader reader(gz, table);
        expectTwin(reader);
    }
    EXPECT_NE(ReadFile(table), bytes);
    // Another file under the same name: the table is stale.
    const std::string longer = text + "@x\nACGT\n+\nIIII\n";
    WriteFile(gz, Bgzf(longer));
    {
        TRandomSequenceReader reader(gz, table);
        EXPECT_EQ(reader.myFileSize, static_cast<int64_t>(longer.size()));
    }
    // A plain gzip file never takes a block table for its access points.
    WriteFile(gz, GzipMember(text));
    {
        TRandomSequenceReader reader(gz, table);
        expectTwin(reader);
    }
    EXPECT_EQ(ReadFile(table).substr(0, 8), "KVGZI003");
}

TEST(SequenceSource, DamagedBgzfBlockIsAnErrorOnceReadingGetsThere)
{
    // A record is inflated only as far as it goes: damage behind it in its block is reported
    // when reading reaches it or the block's end (size and CRC-32), naming the block's byte.
    TTempDir dir;
    const std::string text = RandomReads(false, 400000, 6);
    WriteFile(dir.File("twin.fa"), text);
    TSequentialSequenceFileReader twin(dir.File("twin.fa"));
    const std::vector<TRead> expected = ReadAll(twin);
    const std::vector<int64_t> positions = PositionsOf(expected, 0);
    const std::string gz = dir.File("reads.fa.gz");
    std::string bgzf = Bgzf(text);
    WriteFile(gz, bgzf);
    const std::string table = dir.File("reads.fa.kvgzi");
    TRandomSequenceReader(gz, table);
    const std::vector<std::size_t> starts = BgzfBlockStarts(bgzf);
    ASSERT_GE(starts.size(), 6u);
    // Block 2 holds the text from 2 * 65280 on; its compressed data are flipped in the middle.
    for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t at = (starts[2] + starts[3]) / 2 + i;
        bgzf[at] = static_cast<char>(~bgzf[at]);
    }
    DamageKeepingTime(gz, bgzf);
    // The record at or after aText, its index among the expected ones.
    const auto recordAt = [&](int64_t aText) {
        return static_cast<std::size_t>(
            std::lower_bound(positions.begin(), positions.end(), aText) - positions.begin());
    };
    const std::size_t inFront = recordAt(2 * 65280 + 100);
    // The last record that starts in block 2 ends in block 3.
    const std::size_t acrossTheEnd = recordAt(3 * 65280) - 1;
    TRandomSequenceReader reader(gz, table);
    for (const std::size_t i : {recordAt(65280 + 100), inFront, recordAt(4 * 65280 + 100)}) {
        TSimpleSequenceSample sample;
        reader.ReadSample(positions[i], sample);
        EXPECT_EQ(sample.SSSeq, expected[i].SSSeq) << positions[i];
    }
    const std::string message =
        gz + ": damaged compressed data at byte " + std::to_string(starts[2]);
    for (const bool inOrder : {true, false}) {
        try {
            TSimpleSequenceSample sample;
            if (inOrder) {
                reader.ReadSample(positions[inFront], sample);
            }
            reader.ReadSample(positions[acrossTheEnd], sample);
            ADD_FAILURE() << "no error";
        } catch (const TFormatError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
}

TEST(SequenceSource, DamagedCompressedDataIsAnErrorNamingTheByte)
{
    TTempDir dir;
    const std::string text = RandomReads(false, 400000, 5);
    const std::string gzip = GzipMember(text);
    const std::string bgzf = Bgzf(text);
    std::string flipped = gzip;
    for (std::size_t i = 0; i < 64; ++i) {
        flipped[gzip.size() / 2 + i] = static_cast<char>(~flipped[gzip.size() / 2 + i]);
    }
    std::string badCrc = bgzf;
    badCrc[bgzf.size() / 2] = static_cast<char>(~badCrc[bgzf.size() / 2]);
    const struct
    {
        const char* Name;
        std::string Bytes;
        std::string Message;
    } cases[] = {
        {"cut.gz", gzip.substr(0, gzip.size() / 2),
         "the compressed data end early at byte " + std::to_string(gzip.size() / 2)},
        {"header.gz", gzip.substr(0, 5), "the compressed data end early at byte 5"},
        {"flipped.gz", flipped, "damaged compressed data at byte"},
        {"trailer.gz", gzip.substr(0, gzip.size() - 3), "end early"},
        {"garbage.gz", gzip + "junk",
         "damaged compressed data at byte " + std::to_string(gzip.size())},
        {"cutblocks.gz", bgzf.substr(0, bgzf.size() - 28), "truncated"},
        {"cutinblock.gz", bgzf.substr(0, bgzf.size() / 2), "truncated"},
        {"badcrc.gz", badCrc, "damaged compressed data at byte"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.File(c.Name);
        WriteFile(file, c.Bytes);
        std::string message;
        try {
            TSequentialSequenceFileReader reader(file);
            if (reader.mySequenceType.empty()) {
                message = reader.OpenError;
            } else {
                ReadAll(reader);
            }
        } catch (const TFormatError& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(file + ": "), std::string::npos) << c.Name << ": " << message;
        EXPECT_NE(message.find(c.Message), std::string::npos) << c.Name << ": " << message;
    }
    // Zero padding after the last member (as tape and some tools leave it) is no damage.
    WriteFile(dir.File("padded.gz"), gzip + std::string(100, '\0'));
    TSequentialSequenceFileReader padded(dir.File("padded.gz"));
    EXPECT_EQ(ReadAll(padded).back().SSSeq.empty(), false);
}

TEST(SequenceSource, DamageBehindAnAccessPointIsAnErrorNamingTheByte)
{
    // Damaged after its access points were made, with size and time kept: the block that starts
    // at the third point gets an invalid header. A fetch that restarts at the point, and reading
    // from the start, both stop there.
    TTempDir dir;
    const std::string text = RandomReads(true, 3 << 20, 9);
    const std::string gz = dir.File("reads.fq.gz");
    std::string gzip = GzipMember(text);
    WriteFile(gz, gzip);
    const std::string points = dir.File("reads.fq.kvgzi");
    TRandomSequenceReader(gz, points);
    auto loaded = LoadAccessPoints(points, gz);
    ASSERT_NE(loaded, nullptr);
    ASSERT_GE(loaded->Points.size(), 3u);
    const TAccessPoint point = loaded->Points[2];
    // The header's bits: the unused high bits of the byte before the point, then the next byte;
    // all ones say "last block, type 3", which does not exist.
    const auto damageAt = static_cast<std::size_t>(point.FilePosition);
    gzip[damageAt - 1] = static_cast<char>(0xFF);
    gzip[damageAt] = static_cast<char>(0xFF);
    struct stat before;
    ASSERT_EQ(::stat(gz.c_str(), &before), 0);
    WriteFile(gz, gzip);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, gz.c_str(), times, 0), 0);
    ASSERT_NE(LoadAccessPoints(points, gz), nullptr);

    const std::string prefix = gz + ": damaged compressed data at byte ";
    const auto expectDamage = [&](const std::string& aMessage) {
        ASSERT_EQ(aMessage.rfind(prefix, 0), 0u) << aMessage;
        const int64_t byte = std::stoll(aMessage.substr(prefix.size()));
        EXPECT_GE(byte, point.FilePosition - 1) << aMessage;
        EXPECT_LE(byte, point.FilePosition + 8) << aMessage;
    };
    TRandomSequenceReader reader(gz, points);
    ASSERT_EQ(reader.mySequenceType, "FASTQ");
    TSimpleSequenceSample sample;
    reader.ReadSample(loaded->Points[1].TextPosition + 10, sample);
    EXPECT_FALSE(sample.SSSeq.empty());
    try {
        reader.ReadSample(point.TextPosition + 5000, sample);
        ADD_FAILURE() << "no error";
    } catch (const TFormatError& e) {
        expectDamage(e.what());
    }
    try {
        TSequentialSequenceFileReader sequential(gz);
        ReadAll(sequential);
        ADD_FAILURE() << "no error";
    } catch (const TFormatError& e) {
        expectDamage(e.what());
    }
}

TEST(SequenceSource, OpenRoutineTellsTypeEncodingAndCompression)
{
    const struct
    {
        std::string Bytes;
        const char* Type;
        TTextEncoding Encoding;
        TCompression Compression;
    } cases[] = {
        {">a\nAC\n", "FASTA", TTextEncoding::ASCII, TCompression::None},
        {GzipMember("\n\n@a\nAC\n+\nII\n"), "FASTQ", TTextEncoding::ASCII, TCompression::Gzip},
        {Bgzf("\xef\xbb\xbf>a\nAC\n"), "FASTA", TTextEncoding::UTF8, TCompression::Bgzf},
        {GzipMember(std::string("\xff\xfe>\0a\0\n\0", 8)), "FASTA", TTextEncoding::UTF16LE,
         TCompression::Gzip},
        {GzipMember("plain words\n"), "Unknown", TTextEncoding::ASCII, TCompression::Gzip},
        {"", "Unknown", TTextEncoding::ASCII, TCompression::None},
    };
    for (const auto& c : cases) {
        const TOpenedText opened = OpenSequenceBytes(c.Bytes, "memory");
        EXPECT_EQ(opened.Type, c.Type) << c.Bytes;
        EXPECT_EQ(opened.Encoding, c.Encoding) << c.Bytes;
        EXPECT_EQ(opened.Text->Compression(), c.Compression) << c.Bytes;
    }
}

TEST(SequenceSource, PipesAreReadIntoMemoryOnlyWhenAllowed)
{
    TTempDir dir;
    const std::string fifo = dir.File("pipe.fa");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        OpenSequenceFile(fifo);
        FAIL() << "a pipe was accepted as a database";
    } catch (const TFileError& e) {
        EXPECT_NE(std::string(e.what()).find("is a pipe or device, not a file"), std::string::npos);
    }
    // No writer: the pipe reads as empty rather than blocking.
    const TOpenedText opened = OpenSequenceFile(fifo, true);
    EXPECT_EQ(opened.Type, "Unknown");
}

TEST(SequentialReader, ReadsWrappedFastqRecords)
{
    TTempDir dir;
    WriteFile(dir.File("w.fq"), "@a\nACGT\nTT\n+\nIIII\n@I\n@b\nGG\n+\n@@\n");
    TSequentialSequenceFileReader reader(dir.File("w.fq"));
    const std::vector<TRead> expected = {{"a", "ACGTTT", 21}, {"b", "GG", -1}};
    EXPECT_TRUE(ReadAll(reader) == expected);
    TRandomSequenceReader random(dir.File("w.fq"));
    TSimpleSequenceSample sample;
    random.ReadSample(0, sample);
    EXPECT_EQ(sample.SSSeq, "ACGTTT");
    random.ReadSample(1, sample);
    EXPECT_EQ(sample.Name, "b") << "a quality line that starts with @ is no header";
}
