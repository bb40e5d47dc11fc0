// The index builder: the file layout byte for byte, the k-mer rule, spilling and merging within a
// memory budget, progress texts, temporary files, failures and the build lock.

#include "index/KV_DBIndexer.h"
#include "platform/KV_Platform.h"
#include "sequence/KV_FileHelper.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using TTexts = std::vector<std::string>;

// True when aText starts with a time stamp like "[00h:00m:01s:234ms] ".
bool HasStamp(const std::string& aText)
{
    // A '#' matches any digit and every other character must match exactly; the pattern is 20
    // characters long.
    const std::string pattern = "[##h:##m:##s:###ms] ";
    if (aText.size() < pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(aText[i]))
                              : aText[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// The text without its time stamp.
std::string WithoutStamp(const std::string& aText)
{
    // 20 is the length of the stamp pattern, so the text after the stamp's trailing blank is kept.
    return HasStamp(aText) ? aText.substr(20) : aText;
}

// Builds the index of aDatabase; collects the progress texts without their stamps.
void Build(const std::string& aDatabase, std::size_t aBudget = 0, TTexts* aTexts = nullptr)
{
    // A budget of 0 leaves the builder's default. Start can throw, and the tests that expect
    // failures catch what it throws.
    TKVIndex builder;
    builder.AddDatabase(aDatabase);
    if (aBudget != 0) {
        builder.SetMemoryBudget(aBudget);
    }
    if (aTexts) {
        builder.OnProgress([aTexts](const void*, const std::string& aText) {
            aTexts->push_back(WithoutStamp(aText));
        });
    }
    builder.Start();
}

// memcpy reads the value whatever the alignment of aAt, in the host's byte order, which is also
// the order ReferenceIndex writes.
template <typename T> T Get(const std::string& aBytes, std::size_t aAt)
{
    T value;
    std::memcpy(&value, aBytes.data() + aAt, sizeof value);
    return value;
}

// Two bytes per unit in host order; the 10-unit magic "kvidx__1.0" therefore fills bytes 0 to 19.
std::string Utf16Bytes(const std::u16string& aText)
{
    return std::string(reinterpret_cast<const char*>(aText.data()), aText.size() * 2);
}

// An index file taken apart by this test's own reading of the format.
struct TParsedIndex
{
    uint16_t kmerSize = 0;
    uint32_t SequenceCount = 0;
    std::string Name;
    std::string FormatWord;
    int64_t SeqIdxFileSize = 0;
    int64_t KmersFileSize = 0;
    int64_t OffsetPart2 = 0;
    std::vector<int64_t> Positions;
    std::vector<TFilePosEntry> Directory;
    std::map<uint16_t, std::vector<std::pair<uint32_t, uint32_t>>> Blocks;
};

// Layout as read here: magic at 0, k-mer size at 20, record count at 22, name length at 26, name
// from 30, format word as length and units, two 64-bit sizes, then one 64-bit position per record,
// 65536 directory entries of 16 bytes, and the blocks.
TParsedIndex Parse(const std::string& aBytes)
{
    TParsedIndex index;
    EXPECT_EQ(aBytes.substr(0, 20), Utf16Bytes(u"kvidx__1.0"));
    index.kmerSize = Get<uint16_t>(aBytes, 20);
    index.SequenceCount = Get<uint32_t>(aBytes, 22);
    const auto nameLength = Get<uint32_t>(aBytes, 26);
    std::u16string name(nameLength, u'\0');
    std::memcpy(name.data(), aBytes.data() + 30, 2 * nameLength);
    index.Name = Utf16ToUtf8(name);
    std::size_t at = 30 + 2 * nameLength;
    const auto wordLength = Get<uint32_t>(aBytes, at);
    std::u16string word(wordLength, u'\0');
    std::memcpy(word.data(), aBytes.data() + at + 4, 2 * wordLength);
    index.FormatWord = Utf16ToUtf8(word);
    at += 4 + 2 * wordLength;
    index.SeqIdxFileSize = Get<int64_t>(aBytes, at);
    index.KmersFileSize = Get<int64_t>(aBytes, at + 8);
    at += 16;
    index.OffsetPart2 = static_cast<int64_t>(at);
    for (uint32_t i = 0; i < index.SequenceCount; ++i, at += 8) {
        index.Positions.push_back(Get<int64_t>(aBytes, at));
    }
    // The first block must start right after the 65536 × 16 = 1,048,576-byte directory.
    int64_t expectedBlock = static_cast<int64_t>(at) + 65536 * 16;
    for (uint32_t k = 0; k < 65536; ++k, at += 16) {
        TFilePosEntry entry{Get<uint32_t>(aBytes, at), Get<int64_t>(aBytes, at + 8)};
        // Bytes 4 to 7 of each entry are padding and must be zero.
        EXPECT_EQ(Get<uint32_t>(aBytes, at + 4), 0u) << "padding of entry " << k;
        index.Directory.push_back(entry);
        // An empty k-mer must have position -1 and no block; present ones must follow one another
        // with no gaps.
        if (entry.count == 0) {
            EXPECT_EQ(entry.FilePosition, -1) << "entry " << k;
            continue;
        }
        EXPECT_EQ(entry.FilePosition, expectedBlock) << "entry " << k;
        // Each block repeats its count in its first four bytes, ahead of the (record, offset)
        // pairs.
        EXPECT_EQ(Get<uint32_t>(aBytes, static_cast<std::size_t>(entry.FilePosition)), entry.count);
        auto& block = index.Blocks[static_cast<uint16_t>(k)];
        for (uint32_t i = 0; i < entry.count; ++i) {
            const auto entryAt = static_cast<std::size_t>(entry.FilePosition) + 4 + 8 * i;
            block.emplace_back(Get<uint32_t>(aBytes, entryAt), Get<uint32_t>(aBytes, entryAt + 4));
        }
        // A block of 3 occurrences takes 4 + 3 × 8 = 28 bytes.
        expectedBlock += 4 + 8 * int64_t{entry.count};
    }
    // Nothing may follow the last block.
    EXPECT_EQ(static_cast<int64_t>(aBytes.size()), expectedBlock) << "file ends after last block";
    return index;
}

// The slow twin of the builder: the expected index bytes from the records' positions and
// sequences, one occurrence list per k-mer value, every step spelled out.
std::string ReferenceIndex(const std::string& aName,
                           const std::vector<int64_t>& aPositions,
                           const std::vector<std::string>& aSequences)
{
    // Two bits per letter: A is 3, C is 2, G is 1, and every other letter (T, N, '-', '*' and so
    // on) is 0, so T and N map to the same value.
    auto code = [](char aLetter) -> uint16_t {
        switch (aLetter) {
        case 'A':
        case 'a':
            return 3;
        case 'C':
        case 'c':
            return 2;
        case 'G':
        case 'g':
            return 1;
        default:
            return 0;
        }
    };
    std::map<uint16_t, std::vector<std::pair<uint32_t, uint32_t>>> blocks;
    for (std::size_t id = 0; id < aSequences.size(); ++id) {
        const std::string& s = aSequences[id];
        // Offsets are 1-based and k-mers do not overlap. They start at offsets 1, 9, 17 and so on,
        // and a k-mer is taken only when all 8 letters exist. "ACGTACGT" is 11 10 01 00 twice,
        // which is 0xE4E4.
        for (std::size_t pos = 1; pos + 7 <= s.size(); pos += 8) {
            uint16_t value = 0;
            for (std::size_t i = 0; i < 8; ++i) {
                value = static_cast<uint16_t>(value * 4 + code(s[pos - 1 + i]));
            }
            // Occurrences are listed in the order met: by record, then by offset within the
            // record.
            blocks[value].emplace_back(static_cast<uint32_t>(id), static_cast<uint32_t>(pos));
        }
    }
    auto put = [](std::string& aOut, auto aValue) {
        aOut.append(reinterpret_cast<const char*>(&aValue), sizeof aValue);
    };
    std::string out = Utf16Bytes(u"kvidx__1.0");
    put(out, uint16_t{8});
    put(out, static_cast<uint32_t>(aPositions.size()));
    const std::u16string name = Utf8ToUtf16(aName);
    put(out, static_cast<uint32_t>(name.size()));
    out += Utf16Bytes(name);
    // The format word is "FASTA" whatever the input, FASTQ included.
    put(out, uint32_t{5});
    out += Utf16Bytes(u"FASTA");
    // The first size is 8 bytes per position; the k-mer file size is written as -1.
    put(out, static_cast<int64_t>(8 * aPositions.size()));
    put(out, int64_t{-1});
    for (int64_t position : aPositions) {
        put(out, position);
    }
    // Block positions start right after the directory, mirroring the check in Parse.
    int64_t blockAt = static_cast<int64_t>(out.size()) + 65536 * 16;
    std::string part4;
    for (uint32_t k = 0; k < 65536; ++k) {
        const auto found = blocks.find(static_cast<uint16_t>(k));
        if (found == blocks.end()) {
            put(out, uint32_t{0});
            put(out, uint32_t{0});
            put(out, int64_t{-1});
            continue;
        }
        const auto count = static_cast<uint32_t>(found->second.size());
        put(out, count);
        put(out, uint32_t{0});
        put(out, blockAt);
        put(part4, count);
        for (const auto& [id, offset] : found->second) {
            put(part4, id);
            put(part4, offset);
        }
        blockAt += 4 + 8 * int64_t{count};
    }
    // The blocks go after the directory in ascending k-mer order, because the map iterates in key
    // order.
    return out + part4;
}

// A random FASTA database that knows its own positions and sequences.
struct TDatabase
{
    // Text is the file content; Positions and Sequences hold the values the index is expected to
    // record.
    std::string Text;
    std::vector<int64_t> Positions;
    std::vector<std::string> Sequences;

    void Add(const std::string& aHeader, const std::string& aSequence, std::size_t aLineWidth)
    {
        // The first record's position is always 0, even when empty lines come before its header;
        // later ones are the byte offset of their '>'.
        Positions.push_back(Positions.empty() ? 0 : static_cast<int64_t>(Text.size()));
        Text += ">" + aHeader + "\n";
        // A sequence is wrapped at aLineWidth letters; an empty sequence writes no sequence line
        // at all.
        for (std::size_t at = 0; at < aSequence.size(); at += aLineWidth) {
            Text += aSequence.substr(at, aLineWidth) + "\n";
        }
        Sequences.push_back(aSequence);
    }
};

TDatabase RandomDatabase(unsigned aSeed, std::size_t aRecords, std::size_t aMaxLength)
{
    std::mt19937 random(aSeed);
    // A, C, G and T appear three times each, so they come up more often than N, lower case, '-'
    // and '*'.
    const std::string letters = "ACGTACGTACGTNacgtn-*";
    TDatabase db;
    for (std::size_t r = 0; r < aRecords; ++r) {
        // The length is 0 to aMaxLength. The 'A' fill is overwritten letter by letter; a fixed
        // seed gives the same database on every run.
        std::string sequence(random() % (aMaxLength + 1), 'A');
        for (char& letter : sequence) {
            letter = letters[random() % letters.size()];
        }
        if (random() % 7 == 0) {
            db.Text += "\n"; // empty lines between records are skipped
        }
        db.Add("r" + std::to_string(r), sequence, 1 + random() % 60);
    }
    return db;
}

class IndexBuilder : public ::testing::Test
{
protected:
    // Clears hooks such as the pending-message hook that some tests set, so that a throwing hook
    // cannot reach later tests.
    void TearDown() override { ResetPlatformHooks(); }
    TTempDir fDir;
};

// ---- layout

TEST_F(IndexBuilder, WritesTheSmallFixtureByteForByte)
{
    const std::string db = fDir.File("small.fa");
    WriteFile(db, ReadFile(TestData("index/small.fa")));
    Build(db);
    const std::string bytes = ReadFile(fDir.File("small.kvidx"));

    // Worked out by hand from the fixture's bytes: empty lines before the first header, a record
    // over two lines, an empty line, lower case and N, a header without sequence.
    const std::size_t sLen = Utf8ToUtf16(db).size();
    // 20 magic + 2 + 4 + 4 + 2·sLen for the name + 4 + 10 for "FASTA" + 16 for the two sizes = 60
    // + 2·sLen.
    const std::size_t part2 = 60 + 2 * sLen;
    const std::size_t part3 = part2 + 4 * 8;
    const std::size_t part4 = part3 + 65536 * 16;
    // Three blocks: 4 + 8 for one occurrence, 4 + 24 for three, and 4 + 8 for one.
    ASSERT_EQ(bytes.size(), part4 + 12 + 28 + 12);
    EXPECT_EQ(Get<uint16_t>(bytes, 20), 8);
    EXPECT_EQ(Get<uint32_t>(bytes, 22), 4u);
    EXPECT_EQ(Get<uint32_t>(bytes, 26), sLen);
    EXPECT_EQ(bytes.substr(30, 2 * sLen), Utf16Bytes(Utf8ToUtf16(db)));
    EXPECT_EQ(Get<uint32_t>(bytes, 30 + 2 * sLen), 5u);
    EXPECT_EQ(bytes.substr(34 + 2 * sLen, 10), Utf16Bytes(u"FASTA"));
    EXPECT_EQ(Get<int64_t>(bytes, 44 + 2 * sLen), 32);
    EXPECT_EQ(Get<int64_t>(bytes, 52 + 2 * sLen), -1);
    const int64_t positions[] = {0, 35, 63, 79};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Get<int64_t>(bytes, part2 + 8 * i), positions[i]) << "ID " << i;
    }
    const struct
    {
        uint16_t Kmer;
        uint32_t Count;
        int64_t Block;
    } entries[] = {
        {0x0000, 1, int64_t(part4)},      // nnnnnnnn, like TTTTTTTT
        {0x0001, 0, -1},                  // absent, between present ones
        {0xE4E4, 3, int64_t(part4 + 12)}, // ACGTACGT and acgtacgt
        {0xFFFE, 1, int64_t(part4 + 40)}, // AAAAAAAC
        {0xFFFF, 0, -1},
    };
    for (const auto& e : entries) {
        const std::size_t at = part3 + 16 * std::size_t{e.Kmer};
        EXPECT_EQ(Get<uint32_t>(bytes, at), e.Count) << std::hex << e.Kmer;
        EXPECT_EQ(Get<uint32_t>(bytes, at + 4), 0u) << std::hex << e.Kmer;
        EXPECT_EQ(Get<int64_t>(bytes, at + 8), e.Block) << std::hex << e.Kmer;
    }
    // Blocks in ascending k-mer order, occurrences in the order met.
    const uint32_t blocks[] = {1, 1, 1,             // k-mer 0x0000: (1, 1)
                               3, 0, 1, 0, 9, 1, 9, // 0xE4E4: (0, 1) (0, 9) (1, 9)
                               1, 3, 1};            // 0xFFFE: (3, 1)
    for (std::size_t i = 0; i < std::size(blocks); ++i) {
        EXPECT_EQ(Get<uint32_t>(bytes, part4 + 4 * i), blocks[i]) << "word " << i;
    }
}

TEST_F(IndexBuilder, GoldenFileIsReproduced)
{
    // The committed index was built from the bare name "golden.fa" in its own folder.
    WriteFile(fDir.File("golden.fa"), ReadFile(TestData("index/golden.fa")));
    // The stored name is the path as given, so the build runs from inside the folder with a bare
    // name; getcwd with a null buffer allocates, hence the free.
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(fDir.Path().c_str()), 0);
    Build("golden.fa");
    ASSERT_EQ(::chdir(previous), 0);
    std::free(previous);
    EXPECT_EQ(ReadFile(fDir.File("golden.kvidx")), ReadFile(TestData("index/golden.kvidx")));
}

TEST_F(IndexBuilder, KmersAreEveryEighthPositionOfEachRecord)
{
    const struct
    {
        std::string Sequence;
        std::vector<std::pair<uint16_t, uint32_t>> Kmers; // value, Offset
    } cases[] = {
        {"ACGTACG", {}},
        {"ACGTACGT", {{0xE4E4, 1}}},
        {"ACGTACGTAAAAAAAAC", {{0xE4E4, 1}, {0xFFFF, 9}}},
        {"acgtacgt", {{0xE4E4, 1}}},
        {"NNNNNNNN", {{0x0000, 1}}},
        {"TTTTTTTT", {{0x0000, 1}}},
        {"UuRYKM-*", {{0x0000, 1}}},
        {"AAAAAAAC", {{0xFFFE, 1}}},
        {"GTTTTTTT", {{0x4000, 1}}},
    };
    // Each case rewrites the same database, and the index is rebuilt over the previous one.
    for (const auto& c : cases) {
        const std::string db = fDir.File("kmers.fa");
        WriteFile(db, ">x\n" + c.Sequence + "\n");
        Build(db);
        const TParsedIndex index = Parse(ReadFile(fDir.File("kmers.kvidx")));
        std::vector<std::pair<uint16_t, uint32_t>> found;
        for (const auto& [value, block] : index.Blocks) {
            for (const auto& [id, offset] : block) {
                EXPECT_EQ(id, 0u);
                found.emplace_back(value, offset);
            }
        }
        // Blocks come out in k-mer order, so sorting by offset restores the order in the sequence.
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        EXPECT_EQ(found, c.Kmers) << c.Sequence;
    }
}

TEST_F(IndexBuilder, HeaderOnlyLastRecordGetsAnIdButNoKmers)
{
    // The read after the last header reads nothing; the record before must not be filed twice.
    const std::string db = fDir.File("tail.fa");
    // ">a\nACGTACGT\n" is 12 bytes, so record b's header sits at offset 12.
    WriteFile(db, ">a\nACGTACGT\n>b\n");
    Build(db);
    const TParsedIndex index = Parse(ReadFile(fDir.File("tail.kvidx")));
    EXPECT_EQ(index.Positions, (std::vector<int64_t>{0, 12}));
    ASSERT_EQ(index.Blocks.size(), 1u);
    EXPECT_EQ(index.Blocks.at(0xE4E4), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
}

TEST_F(IndexBuilder, PositionsAreExactByteOffsetsForEveryLineEnd)
{
    const struct
    {
        std::string Text;
        std::vector<int64_t> Positions;
    } cases[] = {
        {">r1\r\nACGT\r\nACGT\r\n>r2\r\nGG\r\n", {0, 17}},
        {">r1\nACGT\n\n\n>r2\nGG", {0, 11}},
        {"\n\n>r1\nAC\n>r2\n", {0, 9}},
        {"\xEF\xBB\xBF>r1\nAC\n>r2\nAC\n", {0, 10}},
    };
    for (const auto& c : cases) {
        const std::string db = fDir.File("ends.fa");
        WriteFile(db, c.Text);
        Build(db);
        EXPECT_EQ(Parse(ReadFile(fDir.File("ends.kvidx"))).Positions, c.Positions);
    }
}

TEST_F(IndexBuilder, FastqRecordsAreIndexedWithTheirPositions)
{
    const std::string db = fDir.File("reads.fq");
    // Record q2 starts after 4 + 9 + 2 + 9 = 24 bytes.
    WriteFile(db, "@q1\nACGTACGT\n+\nIIIIIIII\n@q2\nAAAAAAAC\n+\nIIIIIIII\n");
    Build(db);
    const TParsedIndex index = Parse(ReadFile(fDir.File("reads.kvidx")));
    EXPECT_EQ(index.FormatWord, "FASTA");
    EXPECT_EQ(index.Positions, (std::vector<int64_t>{0, 24}));
    EXPECT_EQ(index.Blocks.at(0xFFFE), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}}));
}

TEST_F(IndexBuilder, DatabaseWithoutRecordsGetsOneIdAndNoKmers)
{
    // Text with no header at column 0, a leading blank included, yields no record.
    for (const std::string text : {"", "\n\n", "plain text\nACGTACGTACGT\n", " >not a header\n"}) {
        const std::string db = fDir.File("plain.txt");
        WriteFile(db, text);
        TTexts texts;
        Build(db, 0, &texts);
        const std::string bytes = ReadFile(fDir.File("plain.kvidx"));
        const TParsedIndex index = Parse(bytes);
        EXPECT_EQ(index.SequenceCount, 1u);
        EXPECT_EQ(index.Positions, (std::vector<int64_t>{0}));
        EXPECT_TRUE(index.Blocks.empty());
        // Only the header, one 8-byte position and the directory; no blocks follow.
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), index.OffsetPart2 + 8 + 65536 * 16);
        EXPECT_NE(std::find(texts.begin(), texts.end(),
                            "No FASTA or FASTQ records in plain.txt: the index holds no k-mers"),
                  texts.end());
    }
}

// ---- memory budget: spill and merge

TEST_F(IndexBuilder, SpillsAndMergesToTheSameBytesUnderAnyBudget)
{
    // Random records, plus a k-mer met far more than 8,000 times: with the smallest budget the
    // occurrences go through many run files, and the hot k-mer's block is larger than a buffer.
    for (unsigned seed : {1u, 2u, 3u}) {
        TDatabase db = RandomDatabase(seed, 3000, 90);
        // 9000 copies of one k-mer exceed 8000, making its block larger than one buffer; each
        // record also adds a second k-mer at offset 9.
        for (int i = 0; i < 9000; ++i) {
            db.Add("hot" + std::to_string(i), "AAAAAAACGTACGTAC", 80);
        }
        const std::string name = fDir.File("random.fa");
        WriteFile(name, db.Text);
        const std::string expected = ReferenceIndex(name, db.Positions, db.Sequences);
        // 64 KiB forces spilling, 1 MiB spills less, and 0 keeps the default, under which this
        // database never spills; all three must give identical bytes.
        for (std::size_t budget : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{0}}) {
            TKVIndex builder;
            builder.AddDatabase(name);
            if (budget != 0) {
                builder.SetMemoryBudget(budget);
            }
            std::vector<std::string> seen;
            builder.OnProgress([&](const void*, const std::string& aText) {
                if (WithoutStamp(aText) == "Building index ...") {
                    // The run files exist only while the build runs, so the folder is listed when
                    // the last stage starts.
                    seen = ListFolder(fDir.File("idx"));
                }
            });
            builder.Start();
            EXPECT_EQ(ReadFile(fDir.File("random.kvidx")), expected)
                << "seed " << seed << ", budget " << budget;
            if (budget == (std::size_t{64} << 10)) {
                EXPECT_GE(builder.RunFileCount(), 2u);
                EXPECT_NE(std::find(seen.begin(), seen.end(), "random.run1.idx.txt"), seen.end());
            }
            if (budget == 0) {
                EXPECT_EQ(builder.RunFileCount(), 0u);
            }
            EXPECT_NE(std::find(seen.begin(), seen.end(), "random.samples.idx"), seen.end());
            // Once the build ends, neither the run files nor the samples file nor the idx folder
            // itself may remain.
            EXPECT_NE(::access(fDir.File("idx").c_str(), F_OK), 0) << "index folder left behind";
        }
    }
}

// ---- progress

TEST_F(IndexBuilder, ReportsProgressPerTenThousandRecords)
{
    std::string text;
    for (int i = 0; i < 25000; ++i) {
        // Each record is 12 bytes and yields one k-mer.
        text += ">r\nACGTACGT\n";
    }
    const std::string db = fDir.File("many.fa");
    WriteFile(db, text);
    std::vector<std::string> raw;
    TKVIndex builder;
    builder.AddDatabase(db);
    builder.OnProgress([&](const void* aSender, const std::string& aText) {
        EXPECT_EQ(aSender, &builder);
        raw.push_back(aText);
    });
    builder.Start();
    // Progress comes at every 10,000 records: 10,000 of 25,000 is 40.0% and 20,000 is 80.0%;
    // 25,000 has no line of its own.
    const TTexts expected = {"Start indexing ...",  "Reading sequences ...",
                             "Processing: many.fa", "Deleting existing index and files ...",
                             "Indexing  40.0%",     "Indexing  80.0%",
                             "Building index ...",  "Finished!"};
    TTexts texts;
    for (const std::string& t : raw) {
        EXPECT_TRUE(HasStamp(t)) << t;
        texts.push_back(WithoutStamp(t));
    }
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(Parse(ReadFile(fDir.File("many.kvidx"))).SequenceCount, 25000u);
}

TEST_F(IndexBuilder, StartWithoutDatabaseOnlySaysStart)
{
    // With no database added, Start reports only its first text and builds nothing.
    TKVIndex builder;
    TTexts texts;
    builder.OnProgress(
        [&](const void*, const std::string& aText) { texts.push_back(WithoutStamp(aText)); });
    builder.Start();
    EXPECT_EQ(texts, TTexts{"Start indexing ..."});
}

// ---- files

TEST_F(IndexBuilder, RemovesOnlyTheMarkedFilesOfKilledBuilds)
{
    const std::string db = fDir.File("reads.fa");
    WriteFile(db, ">a\nACGTACGT\n");
    ::mkdir(fDir.File("idx").c_str(), 0777);
    // Left by killed builds of this database and of another one in the folder: marked.
    for (const char* debris : {"reads.samples.idx", "reads.run1.idx.txt", "reads.run12.idx.txt",
                               "reads.kvidx.tmp", "reads.fingerprint.tmp", "other.samples.idx"}) {
        WriteFile(fDir.File("idx/") + debris, "stale");
    }
    // A marker file holds the fixed marker text; a file of that name with other content, such as
    // "mine.kvbuild", marks nothing.
    WriteFile(fDir.File("idx/reads.kvbuild"), "varnelle-index-build\n");
    WriteFile(fDir.File("idx/other.kvbuild"), "varnelle-index-build\n");
    // The user's own files: no marker names them.
    const std::vector<std::string> mine = {"     7.idx.txt", "mine.kvbuild", "mine.samples.idx",
                                           "notes.idx.txt", "reads.runx.idx.txt"};
    for (const std::string& name : mine) {
        WriteFile(fDir.File("idx/") + name, "mine");
    }
    WriteFile(fDir.File("reads.diagonals"), "mine");
    Build(db);
    // Only files named after a marker's owner in the marker's patterns are removed; the user's
    // files remain byte for byte.
    EXPECT_EQ(ListFolder(fDir.File("idx")), mine);
    for (const std::string& name : mine) {
        EXPECT_EQ(ReadFile(fDir.File("idx/") + name), "mine") << name;
    }
    EXPECT_EQ(ReadFile(fDir.File("reads.diagonals")), "mine");

    // Without files of its owner the folder goes.
    for (const std::string& name : mine) {
        ::unlink(fDir.File("idx/" + name).c_str());
    }
    WriteFile(fDir.File("idx/reads.kvbuild"), "varnelle-index-build\n");
    WriteFile(fDir.File("idx/reads.samples.idx"), "stale");
    Build(db);
    // With the idx folder emptied, it is removed, and the fingerprint file stays beside the index.
    EXPECT_EQ(ListFolder(fDir.Path()),
              (std::vector<std::string>{"reads.diagonals", "reads.fa", "reads.kvidx",
                                        "reads.kvidx.fingerprint"}));
}

TEST_F(IndexBuilder, NeverWritesOverFilesItDidNotMake)
{
    const struct
    {
        const char* Database; // in the test folder, holding a FASTA record
        const char* Other;    // a file of the user's, or nullptr
        const char* Expected; // part of the message
    } cases[] = {
        {"x.kvidx", nullptr, "the database has the name of its own index file (x.kvidx)"},
        {"reads.fa", "reads.kvidx", "reads.kvidx: exists and is not an index file"},
        {"reads.fa", "reads.kvidx.fingerprint", "exists and is not a fingerprint file"},
        {"reads.fa", "idx/reads.samples.idx",
         "a file of this name exists that no index build made"},
        {"reads.fa", "idx/reads.kvidx.tmp", "a file of this name exists that no index build made"},
        {"reads.fa", "idx/reads.kvbuild", "a file of this name exists that no index build made"},
    };
    const std::string record = ">a\nACGTACGTACGTACGT\n";
    // Each case gets its own temporary folder and idx folder, so one case's files cannot affect
    // another.
    for (const auto& c : cases) {
        TTempDir dir;
        ::mkdir(dir.File("idx").c_str(), 0777);
        const std::string db = dir.File(c.Database);
        WriteFile(db, record);
        if (c.Other) {
            WriteFile(dir.File(c.Other), record);
        }
        // The build must throw TIndexError, whose message names the collision, and both the
        // database and the user's file must be left unchanged.
        try {
            Build(db);
            ADD_FAILURE() << c.Database << " / " << (c.Other ? c.Other : "") << ": built";
        } catch (const TIndexError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Expected), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFile(db), record);
        if (c.Other) {
            EXPECT_EQ(ReadFile(dir.File(c.Other)), record) << c.Other;
        }
    }
}

TEST_F(IndexBuilder, RebuildReplacesTheIndex)
{
    const std::string db = fDir.File("reads.fa");
    WriteFile(db, ">a\nACGTACGT\n");
    Build(db);
    const std::string first = ReadFile(fDir.File("reads.kvidx"));
    WriteFile(db, ">a\nAAAAAAAC\n>b\nAAAAAAAC\n");
    Build(db);
    const std::string second = ReadFile(fDir.File("reads.kvidx"));
    EXPECT_NE(first, second);
    // Each record is 12 bytes, so the second starts at 12.
    EXPECT_EQ(second, ReferenceIndex(db, {0, 12}, {"AAAAAAAC", "AAAAAAAC"}));
}

TEST_F(IndexBuilder, SkipsACurrentIndexOnlyWhenAskedTo)
{
    const std::string db = fDir.File("reads.fa");
    WriteFile(db, ">a\nACGTACGT\n");
    Build(db);
    for (bool skip : {true, false}) {
        TKVIndex builder;
        builder.AddDatabase(db);
        builder.SkipCurrentIndexes(skip);
        TTexts texts;
        builder.OnProgress(
            [&](const void*, const std::string& aText) { texts.push_back(WithoutStamp(aText)); });
        builder.Start();
        // With skipping on, an index newer than its database is reported as up to date and not
        // rebuilt; with it off the build runs in full.
        const bool skipped = std::find(texts.begin(), texts.end(),
                                       "Index is up to date: reads.kvidx") != texts.end();
        EXPECT_EQ(skipped, skip);
        EXPECT_EQ(std::find(texts.begin(), texts.end(), "Building index ...") == texts.end(), skip);
    }
}

TEST(IndexNames, IndexFileSitsBesideTheDatabase)
{
    EXPECT_EQ(IndexFileNameOf("/data/reads.fa"), "/data/reads.kvidx");
    // A ".gz" suffix goes along with the extension before it, so only "reads.fasta" keeps its
    // name.
    EXPECT_EQ(IndexFileNameOf("/data/reads.fasta.gz"), "/data/reads.fasta.kvidx");
    // A dot in a folder name is not an extension, so the whole file name is kept.
    EXPECT_EQ(IndexFileNameOf("/da.ta/reads"), "/da.ta/reads.kvidx");
    EXPECT_EQ(IndexFileNameOf("reads.fq"), "reads.kvidx");
}

TEST(IndexNames, AnIndexFolderHoldsCollisionFreeNames)
{
    TTempDir dir;
    const std::string folder = dir.File("indexes/sub");
    // While a folder is set, indexes are named in it with a 16-character tag, so two databases
    // called reads.fa do not collide.
    SetIndexFolder(folder);
    const std::string first = IndexFileNameOf("/a/reads.fa");
    const std::string second = IndexFileNameOf("/b/reads.fa");
    SetIndexFolder("");
    struct stat info;
    EXPECT_TRUE(::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    for (const std::string& name : {first, second}) {
        // Folder, "/", "reads" (5), "-", 16 tag characters and ".kvidx" (6).
        ASSERT_EQ(name.size(), folder.size() + 1 + 5 + 1 + 16 + 6) << name;
        EXPECT_EQ(name.rfind(folder + "/reads-", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 6), ".kvidx") << name;
    }
    EXPECT_NE(first, second);
    // The empty folder name restores naming beside the database.
    EXPECT_EQ(IndexFileNameOf("/a/reads.fa"), "/a/reads.kvidx");

    const struct
    {
        const char* Cache;
        const char* Home;
        std::string Expected;
    } cases[] = {
        {"/c", "/h", "/c/varnelle/"},
        {"relative", "/h", "/h/.cache/varnelle/"},
        {nullptr, "/h/", "/h/.cache/varnelle/"},
        {nullptr, nullptr, ""},
    };
    const std::string cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        c.Cache ? ::setenv("XDG_CACHE_HOME", c.Cache, 1) : ::unsetenv("XDG_CACHE_HOME");
        c.Home ? ::setenv("HOME", c.Home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(UserCacheIndexFolder(), c.Expected);
    }
    // The variables are restored; one that was set but empty comes back as unset.
    cache.empty() ? ::unsetenv("XDG_CACHE_HOME") : ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    home.empty() ? ::unsetenv("HOME") : ::setenv("HOME", home.c_str(), 1);
}

TEST(IndexNames, StoredNamesSurviveTheTripThroughUtf16)
{
    const struct
    {
        std::string Utf8;
        std::size_t Units;
    } cases[] = {
        {"/data/reads.fa", 14},
        {"/d\xC3\xA9j\xC3\xA0/r.fa", 10}, // é, à: one unit each
        {"/\xF0\x9F\xA7\xAC.fa", 6},      // 🧬: a surrogate pair
        {"/bad\xFF\xFE/x\xC3.fa", 12},    // stray bytes travel as lone surrogates
        {"", 0},
    };
    for (const auto& c : cases) {
        const std::u16string utf16 = Utf8ToUtf16(c.Utf8);
        EXPECT_EQ(utf16.size(), c.Units) << c.Utf8;
        EXPECT_EQ(Utf16ToUtf8(utf16), c.Utf8);
    }
    EXPECT_EQ(Utf8ToUtf16("\xC3\xA9"), u"\u00E9");
}

TEST_F(IndexBuilder, IndexIsCurrentComparesModificationTimes)
{
    const std::string db = fDir.File("reads.fa");
    WriteFile(db, ">a\nACGT\n");
    // Before any build, no index exists, so it cannot be current.
    EXPECT_FALSE(IndexIsCurrent(db));
    Build(db);
    const struct
    {
        long DbNanoseconds;
        long IndexNanoseconds;
        bool Current;
    } cases[] = {{100, 200, true}, {200, 200, true}, {300, 200, false}};
    for (const auto& c : cases) {
        // Each pair is access then modification time, both at the same whole second.
        const timespec dbTimes[2] = {{1'700'000'000, 0}, {1'700'000'000, c.DbNanoseconds}};
        const timespec indexTimes[2] = {{1'700'000'000, 0}, {1'700'000'000, c.IndexNanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), dbTimes, 0), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, fDir.File("reads.kvidx").c_str(), indexTimes, 0), 0);
        EXPECT_EQ(IndexIsCurrent(db), c.Current) << c.DbNanoseconds;
    }
}

// ---- failures

TEST_F(IndexBuilder, MissingOrUnreadableDatabaseLeavesNothingBehind)
{
    ::mkdir(fDir.File("folder.fa").c_str(), 0777);
    for (const std::string& name : {fDir.File("missing.fa"), fDir.File("folder.fa")}) {
        try {
            Build(name);
            ADD_FAILURE() << "no error for " << name;
        } catch (const TFileError& e) {
            // The message is exact and names the path as given; a folder fails the same way as a
            // missing file.
            EXPECT_EQ(std::string(e.what()), "Could not read or find file: " + name);
        }
    }
    EXPECT_EQ(ListFolder(fDir.Path()), std::vector<std::string>{"folder.fa"});
}

TEST_F(IndexBuilder, InterruptedBuildLeavesTheOldIndexAndNoTemporaryFiles)
{
    // The host cancels through its pending-message hook, once while reading and once while the
    // index file is being written.
    TDatabase db = RandomDatabase(7, 30000, 60);
    const std::string name = fDir.File("reads.fa");
    WriteFile(name, ">old\nACGTACGT\n");
    Build(name);
    const std::string old = ReadFile(fDir.File("reads.kvidx"));
    WriteFile(name, db.Text);
    for (const std::string stopAt : {"Indexing", "Building index ..."}) {
        bool stop = false;
        // The hook throws once the progress text has set stop, standing in for a host that cancels
        // while processing messages.
        SetProcessMessagesHook([&] {
            if (stop) {
                throw std::runtime_error("cancelled");
            }
        });
        TKVIndex builder;
        builder.AddDatabase(name);
        builder.SetMemoryBudget(64 << 10); // many merge steps, each one a chance to cancel
        builder.OnProgress([&](const void*, const std::string& aText) {
            // rfind with position 0 is a prefix test, so it matches every "Indexing  ..%" line.
            if (WithoutStamp(aText).rfind(stopAt, 0) == 0) {
                stop = true;
            }
        });
        try {
            builder.Start();
            ADD_FAILURE() << "not cancelled at " << stopAt;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cancelled") << stopAt;
        }
        EXPECT_EQ(ListFolder(fDir.Path()),
                  (std::vector<std::string>{"reads.fa", "reads.kvidx", "reads.kvidx.fingerprint"}));
        // The interrupted build must not touch the index from the first build.
        EXPECT_EQ(ReadFile(fDir.File("reads.kvidx")), old);
    }
}

TEST_F(IndexBuilder, StopTokenEndsTheBuildAndLeavesNothingBehind)
{
    // Asked to stop while reading and while writing the index; with and without an index from
    // before, which stays as it was.
    TDatabase db = RandomDatabase(7, 30000, 60);
    const std::string name = fDir.File("reads.fa");
    WriteFile(name, db.Text);
    for (const bool before : {false, true}) {
        for (const std::string stopAt : {"Indexing", "Building index ..."}) {
            TStopSource stop;
            TKVIndex builder;
            builder.AddDatabase(name);
            builder.SetMemoryBudget(64 << 10); // many merge steps, each one a chance to stop
            builder.SetStopToken(stop.Token());
            std::vector<double> fractions;
            builder.OnProgress([&](const void*, const TProgress& aProgress) {
                if (aProgress.Stage == TProgressStage::IndexReading) {
                    fractions.push_back(aProgress.Fraction);
                }
                if (WithoutStamp(aProgress.Text).rfind(stopAt, 0) == 0) {
                    stop.RequestStop();
                }
            });
            // A stop request ends Start with false instead of an exception.
            EXPECT_FALSE(builder.Start()) << stopAt;
            const std::vector<std::string> left =
                before
                    ? std::vector<std::string>{"reads.fa", "reads.kvidx", "reads.kvidx.fingerprint"}
                    : std::vector<std::string>{"reads.fa"};
            EXPECT_EQ(ListFolder(fDir.Path()), left) << stopAt;
            // Reading progress must have started above 0, never gone back, and stopped short of 1.
            ASSERT_FALSE(fractions.empty());
            EXPECT_GT(fractions.front(), 0.0);
            EXPECT_LT(fractions.back(), 1.0);
            EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        }
        // Building here gives the next pass an index from before, which must survive its stopped
        // builds.
        Build(name);
    }
}

// ---- the build lock

TEST_F(IndexBuilder, SecondBuildInTheFolderWaitsForTheFirst)
{
    // Builds in one folder share its "idx" folder, so even another database waits its turn.
    TDatabase db = RandomDatabase(11, 2000, 80);
    const std::string name = fDir.File("reads.fa");
    WriteFile(name, db.Text);
    WriteFile(fDir.File("other.fa"), ">x\nAAAAAAAC\n");
    std::mutex mutex;
    std::condition_variable changed;
    bool firstHolds = false;
    bool secondWaits = false;

    std::thread first([&] {
        TKVIndex builder;
        builder.AddDatabase(name);
        builder.OnProgress([&](const void*, const std::string& aText) {
            if (WithoutStamp(aText) == "Deleting existing index and files ...") {
                // Hold the lock until the second build has found it taken.
                std::unique_lock lock(mutex);
                firstHolds = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return secondWaits; });
            }
        });
        builder.Start();
    });
    {
        std::unique_lock lock(mutex);
        // The second build starts only once the first holds the lock, so it is sure to find it
        // taken.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return firstHolds; });
    }
    std::thread second([&] {
        TKVIndex builder;
        builder.AddDatabase(fDir.File("other.fa"));
        builder.OnProgress([&](const void*, const std::string& aText) {
            if (WithoutStamp(aText) ==
                "Waiting for another index build in " + fDir.Path() + "/ to finish ...") {
                std::lock_guard lock(mutex);
                secondWaits = true;
                changed.notify_all();
            }
        });
        builder.Start();
    });
    first.join();
    second.join();
    EXPECT_TRUE(secondWaits);
    // Waiting must not change either result; both indexes match the reference.
    EXPECT_EQ(ReadFile(fDir.File("reads.kvidx")), ReferenceIndex(name, db.Positions, db.Sequences));
    EXPECT_EQ(ReadFile(fDir.File("other.kvidx")),
              ReferenceIndex(fDir.File("other.fa"), {0}, {"AAAAAAAC"}));
    EXPECT_EQ(ListFolder(fDir.Path()),
              (std::vector<std::string>{"other.fa", "other.kvidx", "other.kvidx.fingerprint",
                                        "reads.fa", "reads.kvidx", "reads.kvidx.fingerprint"}));
}

TEST_F(IndexBuilder, WaitForAnotherProcessesBuildPollsForCancel)
{
    // Another process holds the folder: a lock on a handle of its own stands for it.
    const std::string name = fDir.File("reads.fa");
    WriteFile(name, ">a\nACGTACGT\n");
    // flock locks belong to the open file description, so this separate handle locks out the
    // builder as another process would.
    const int other = ::open(fDir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::atomic<int> polls = 0;
    SetProcessMessagesHook([&] {
        // The fifth poll throws, which shows that the waiting build keeps polling for
        // cancellation.
        if (++polls == 5) {
            throw std::runtime_error("cancelled");
        }
    });
    TTexts texts;
    const auto started = std::chrono::steady_clock::now();
    try {
        Build(name, 0, &texts);
        ADD_FAILURE() << "the build did not wait";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cancelled");
    }
    // Five looks, every 50 ms; the bound only catches a wait that does not look at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Waiting for another index build in " + fDir.Path() + "/ to finish ..."),
              texts.end());
    ::close(other);
    // A cancelled wait must leave nothing in the folder beyond the database.
    EXPECT_EQ(ListFolder(fDir.Path()), std::vector<std::string>{"reads.fa"});
}

TEST_F(IndexBuilder, WaitForABuildOnAnotherThreadPollsForCancel)
{
    const std::string name = fDir.File("reads.fa");
    WriteFile(name, ">a\nACGTACGT\n");
    WriteFile(fDir.File("other.fa"), ">b\nACGTACGT\n");
    std::mutex mutex;
    std::condition_variable changed;
    bool firstHolds = false;
    bool secondDone = false;
    std::thread first([&] {
        TKVIndex builder;
        builder.AddDatabase(name);
        builder.OnProgress([&](const void*, const std::string& aText) {
            if (WithoutStamp(aText) == "Building index ...") {
                std::unique_lock lock(mutex);
                firstHolds = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return secondDone; });
            }
        });
        builder.Start();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return firstHolds; });
    }
    const std::thread::id waiter = std::this_thread::get_id();
    std::atomic<int> polls = 0;
    SetProcessMessagesHook([&] {
        // Only the waiting thread's third poll throws, so the first build's own polls never cancel
        // it.
        if (std::this_thread::get_id() == waiter && ++polls == 3) {
            throw std::runtime_error("cancelled");
        }
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(Build(fDir.File("other.fa")), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    {
        std::lock_guard lock(mutex);
        secondDone = true;
        changed.notify_all();
    }
    // Releasing the first build lets it finish, and it must still write its index.
    first.join();
    EXPECT_TRUE(FileExists(fDir.File("reads.kvidx")));
    EXPECT_FALSE(FileExists(fDir.File("other.kvidx")));
}

// ---- the database changing under the build

TEST_F(IndexBuilder, DatabaseThatChangesDuringTheBuildIsIndexedAgain)
{
    const std::string name = fDir.File("reads.fa");
    const std::string first = ">a\nACGTACGT\n";
    const std::string appended = ">b\nAAAAAAAC\n";
    for (int changes : {1, 3}) {
        WriteFile(name, first);
        int builds = 0;
        TTexts texts;
        TKVIndex builder;
        builder.AddDatabase(name);
        builder.OnProgress([&](const void*, const std::string& aText) {
            texts.push_back(WithoutStamp(aText));
            // At "Building index ..." the file is extended, so its content differs from what was
            // read; builds counts the changes made so far.
            if (texts.back() == "Building index ..." && builds++ < changes) {
                WriteFile(name, ReadFile(name) + appended); // reads written while indexing
            }
        });
        if (changes == 1) {
            builder.Start();
            EXPECT_EQ(std::count(texts.begin(), texts.end(),
                                 "reads.fa changed while it was being indexed: indexing it again "
                                 "..."),
                      1);
            EXPECT_EQ(ReadFile(fDir.File("reads.kvidx")),
                      ReferenceIndex(name, {0, 12}, {"ACGTACGT", "AAAAAAAC"}));
            EXPECT_TRUE(CheckIndexState(name).Current);
        } else {
            try {
                builder.Start();
                ADD_FAILURE() << "a database that never stops changing was indexed";
            } catch (const TIndexError& e) {
                EXPECT_NE(std::string(e.what()).find("the file changed during each of 3 index "
                                                     "builds"),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(
                ListFolder(fDir.Path()),
                (std::vector<std::string>{"reads.fa", "reads.kvidx", "reads.kvidx.fingerprint"}));
            // The index from the changes = 1 pass remains, but it is older than the changed
            // database.
            EXPECT_FALSE(CheckIndexState(name).Current); // the earlier index stays, outdated
        }
    }
}

TEST_F(IndexBuilder, BuildStartedFromInsideABuildInTheSameFolderIsRefused)
{
    // A search started while a build lets the user interface process its events runs on the
    // same thread: waiting would never end.
    const std::string name = fDir.File("reads.fa");
    WriteFile(name, ">a\nACGTACGT\n");
    WriteFile(fDir.File("other.fa"), ">b\nACGTACGT\n");
    std::string refusal;
    TKVIndex builder;
    builder.AddDatabase(name);
    builder.OnProgress([&](const void*, const std::string& aText) {
        if (WithoutStamp(aText) == "Building index ...") {
            try {
                // The nested build runs on the same thread that holds the folder, so it must be
                // refused at once instead of waiting.
                Build(fDir.File("other.fa"));
            } catch (const TIndexError& e) {
                refusal = e.what();
            }
        }
    });
    builder.Start();
    EXPECT_NE(refusal.find("an index is already being built in this folder"), std::string::npos)
        << refusal;
    EXPECT_TRUE(FileExists(fDir.File("reads.kvidx")));
    EXPECT_FALSE(FileExists(fDir.File("other.kvidx")));
}

} // namespace
