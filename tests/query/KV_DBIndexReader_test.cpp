// The index reader: building on demand, lookups, the caller's array, outdated and foreign
// indexes, and every kind of damage it must refuse.

#include "index/KV_DBIndexer.h"
#include "platform/KV_Platform.h"
#include "platform/KV_TaskPool.h"
#include "query/KV_DBIndexReader.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_RandomFileReader.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using TTexts = std::vector<std::string>;
using TOccurrences = std::vector<std::pair<uint32_t, uint32_t>>;

// Progress texts without their time stamps ("[00h:00m:00s:000ms] ", 20 characters).
TIndexProgressEventType Collect(TTexts& aTexts)
{
    // The time stamp is cut only when the text is longer than 20 characters, with '[' at index 0
    // and ']' at index 18, as in "[00h:00m:00s:000ms] ". Other texts are kept whole. aTexts is
    // captured by reference, so it must outlive the reader that reports to it.
    return [&aTexts](const void*, const std::string& aText) {
        aTexts.push_back(aText.size() > 20 && aText[0] == '[' && aText[18] == ']' ? aText.substr(20)
                                                                                  : aText);
    };
}

TOccurrences Lookup(TDBIndexReader& aReader, uint16_t aKmer)
{
    TIndexColArray entries;
    uint32_t count = 0;
    // GetKmers may leave the array larger than count (see CallersArrayGrowsButNeverShrinks), so
    // only the first count entries are copied.
    aReader.GetKmers(aKmer, count, entries);
    TOccurrences result;
    for (uint32_t i = 0; i < count; ++i) {
        result.emplace_back(entries[i].ID, entries[i].Offset);
    }
    return result;
}

// Sets the modification time of aFileName to aSeconds after an arbitrary epoch.
void SetTime(const std::string& aFileName, long aSeconds)
{
    // Both access and modification times are set to whole seconds, so files compare by aSeconds
    // alone. The ASSERT returns only from this helper, not from the calling test.
    const timespec times[2] = {{1'700'000'000 + aSeconds, 0}, {1'700'000'000 + aSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, aFileName.c_str(), times, 0), 0) << aFileName;
}

template <typename T> void Put(std::string& aBytes, std::size_t aAt, T aValue)
{
    // Overwrites sizeof(T) bytes at aAt in host byte order without any alignment need. aAt +
    // sizeof(T) must lie inside aBytes.
    std::memcpy(aBytes.data() + aAt, &aValue, sizeof aValue);
}

// Opening aDatabase must fail with the error that aIndex does not match it, for aProblem.
void ExpectMismatchAtOpen(const std::string& aDatabase,
                          const std::string& aIndex,
                          const std::string& aProblem)
{
    // The constructor must throw. The message has to be the fixed mismatch wording, with the index
    // path in front and aProblem in parentheses.
    try {
        TDBIndexReader reader(aDatabase);
        ADD_FAILURE() << aProblem << ": accepted";
    } catch (const TIndexError& e) {
        EXPECT_EQ(std::string(e.what()),
                  aIndex + ": index does not match its database; rebuild (" + aProblem + ")");
    }
}

class IndexReader : public ::testing::Test
{
protected:
    // Hooks installed by a test are removed after it, so none outlives the test.
    void TearDown() override { ResetPlatformHooks(); }

    // A database and its index, the index newer than the database.
    std::string Indexed(const std::string& aName, const std::string& aText)
    {
        const std::string db = fDir.File(aName);
        WriteFile(db, aText);
        // Constructing the reader builds the index as a side effect, and the reader is closed
        // again at the end of the function.
        TDBIndexReader reader(db);
        // The database gets time 0 and its index time 10, so the index is the newer file.
        SetTime(db, 0);
        SetTime(IndexFileNameOf(db), 10);
        return db;
    }

    TTempDir fDir;
};

TEST_F(IndexReader, GoldenIndexKeepsLoading)
{
    // The stored golden files are copied into the temporary folder, and the final check proves
    // that loading them did not rewrite the index.
    for (const char* name : {"golden.fa", "golden.kvidx"}) {
        WriteFile(fDir.File(name), ReadFile(TestData(std::string("index/") + name)));
    }
    SetTime(fDir.File("golden.fa"), 0);
    SetTime(fDir.File("golden.kvidx"), 10);
    TTexts texts;
    TDBIndexReader reader(fDir.File("golden.fa"), Collect(texts));
    EXPECT_EQ(texts, (TTexts{"Reading index " + fDir.File("golden.kvidx") + " ...",
                             "Reading index finished ..."}));
    EXPECT_EQ(reader.kmerSize, 8);
    EXPECT_EQ(reader.SequenceCount, 4u);
    EXPECT_EQ(reader.DatabaseName, "golden.fa");
    // The stored name "golden.fa" has 9 UTF-16 units of two bytes each, so part 2 starts at 60 +
    // 18 = 78. Part 3 follows the 4 × 8 bytes of positions.
    EXPECT_EQ(reader.OffsetPart2, 60 + 2 * 9);
    EXPECT_EQ(reader.OffsetPart3, reader.OffsetPart2 + 32);
    const int64_t positions[] = {0, 60, 100, 125};
    for (uint32_t id = 0; id < 4; ++id) {
        EXPECT_EQ(reader.GetFilePosition(id), positions[id]) << id;
    }
    // Occurrences come as (sequence ID, offset) pairs in the order shown: by ID, then by offset.
    // An absent k-mer gives an empty list.
    EXPECT_EQ(Lookup(reader, 0xE4E4), (TOccurrences{{0, 1}, {0, 9}, {1, 1}, {3, 9}}));
    EXPECT_EQ(Lookup(reader, 0xFFFE), (TOccurrences{{0, 17}, {3, 1}}));
    EXPECT_EQ(Lookup(reader, 0x0000), (TOccurrences{{1, 9}, {1, 17}}));
    EXPECT_EQ(Lookup(reader, 0x0001), TOccurrences{});
    EXPECT_EQ(ReadFile(fDir.File("golden.kvidx")), ReadFile(TestData("index/golden.kvidx")));
}

TEST_F(IndexReader, BuildsAMissingIndexOnceAndReportsInOrder)
{
    const std::string db = fDir.File("reads.fa");
    // ">a\nACGTACGT\n" is 12 bytes, so record b starts at byte 12.
    WriteFile(db, ">a\nACGTACGT\n>b\nAAAAAAAC\n");
    const std::string index = fDir.File("reads.kvidx");
    TTexts first;
    {
        TDBIndexReader reader(db, Collect(first));
        EXPECT_EQ(reader.IndexFileName(), index);
        EXPECT_EQ(reader.GetFilePosition(0), 0);
        EXPECT_EQ(reader.GetFilePosition(1), 12);
    }
    const TTexts expected = {"Creating index ...",
                             "Start indexing ...",
                             "Reading sequences ...",
                             "Processing: reads.fa",
                             "Deleting existing index and files ...",
                             "Building index ...",
                             "Finished!",
                             "Reading index " + index + " ...",
                             "Reading index finished ..."};
    // A build reports every step in this order and then reads the new index. The second open finds
    // the index and only reads it.
    EXPECT_EQ(first, expected);

    TTexts second;
    TDBIndexReader again(db, Collect(second));
    EXPECT_EQ(second, (TTexts{"Reading index " + index + " ...", "Reading index finished ..."}));
    TDBIndexReader silent(db); // no callback: nothing to report to
    EXPECT_EQ(Lookup(silent, 0xFFFE), (TOccurrences{{1, 1}}));
}

TEST_F(IndexReader, CallersArrayGrowsButNeverShrinks)
{
    std::string text;
    // 3000 records carry the k-mer 0xFFFE once each. Only the first five also carry 0xE4E4, so it
    // occurs five times, once in each of sequences 0 to 4.
    for (int i = 0; i < 3000; ++i) {
        text += ">r\nAAAAAAAC" + std::string(i < 5 ? "ACGTACGT" : "") + "\n";
    }
    TDBIndexReader reader(Indexed("grow.fa", text));
    // The 1024 entries are pre-filled with 77 so that slots not written stay visible.
    TIndexColArray entries(1024, TIndexCol{77, 77});
    uint32_t count = 99;

    // Five results fit, so count goes from 99 to 5 and the array keeps its 1024 entries.
    reader.GetKmers(0xE4E4, count, entries);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(entries.size(), 1024u);
    EXPECT_EQ(entries[4].ID, 4u);
    EXPECT_EQ(entries[4].Offset, 9u);

    // An absent k-mer sets count to 0 and leaves slots 4 and 5 as they were.
    reader.GetKmers(0x1234, count, entries); // absent: nothing read, nothing changed
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(entries.size(), 1024u);
    EXPECT_EQ(entries[4].ID, 4u);
    EXPECT_EQ(entries[5].ID, 77u);

    // 3000 results do not fit in 1024, so the array grows to exactly 3000.
    reader.GetKmers(0xFFFE, count, entries);
    EXPECT_EQ(count, 3000u);
    EXPECT_EQ(entries.size(), 3000u);
    EXPECT_EQ(entries[2999].ID, 2999u);

    // A smaller result keeps the grown size of 3000.
    reader.GetKmers(0xE4E4, count, entries);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(entries.size(), 3000u);
}

TEST_F(IndexReader, SequenceIdsBeyondTheIndexAreRefused)
{
    // A single record, so only ID 0 is valid and ID 1 throws.
    TDBIndexReader reader(Indexed("reads.fa", ">a\nACGT\n"));
    EXPECT_EQ(reader.GetFilePosition(0), 0);
    EXPECT_THROW(reader.GetFilePosition(1), TIndexError);
}

TEST_F(IndexReader, OutdatedIndexIsRebuiltWithProgress)
{
    const std::string db = Indexed("reads.fa", ">a\nACGTACGT\n");
    // The new contents with time 20 make the database newer than its index at 10, so the next open
    // rebuilds.
    WriteFile(db, ">a\nAAAAAAAC\n>b\nACGTACGT\n");
    SetTime(db, 20);
    TTexts texts;
    TDBIndexReader reader(db, Collect(texts));
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Creating index ...");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Building index ..."), texts.end());
    EXPECT_EQ(reader.SequenceCount, 2u);
    EXPECT_EQ(Lookup(reader, 0xE4E4), (TOccurrences{{1, 1}}));
}

TEST_F(IndexReader, IndexOfANamesakeIsNeitherUsedNorOverwritten)
{
    // reads.fasta and reads.fastq share the index name reads.kvidx.
    const std::string fasta = Indexed("reads.fasta", ">a\nACGTACGT\n");
    const std::string fastq = fDir.File("reads.fastq");
    WriteFile(fastq, "@q\nAAAAAAAC\n+\nIIIIIIII\n");
    const std::string before = ReadFile(fDir.File("reads.kvidx"));
    // Whether the fastq file is older or newer than the index, the open must throw with the name
    // of the owning file and must leave the index bytes unchanged.
    for (long fastqTime : {5L, 20L}) { // older and newer than the index
        SetTime(fastq, fastqTime);
        try {
            TDBIndexReader reader(fastq);
            ADD_FAILURE() << "the index of reads.fasta was used for reads.fastq";
        } catch (const TIndexError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("belongs to " + fasta + ", not to " + fastq), std::string::npos)
                << message;
        }
        EXPECT_EQ(ReadFile(fDir.File("reads.kvidx")), before);
    }
}

TEST_F(IndexReader, TwoThreadsBuildOnce)
{
    std::string text;
    // 20000 records give both threads one build to share. Exactly one "Building index ..." across
    // both logs shows that the other thread did not build again.
    for (int i = 0; i < 20000; ++i) {
        text += ">r" + std::to_string(i) + "\nACGTACGTAAAAAAACGGGGCCCC\n";
    }
    const std::string db = fDir.File("reads.fa");
    WriteFile(db, text);
    TTexts texts[2];
    uint32_t counts[2] = {0, 0};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // t is captured by value, so each thread writes only its own texts and counts slot.
        threads[t] = std::thread([&, t] {
            TDBIndexReader reader(db, Collect(texts[t]));
            counts[t] = reader.SequenceCount;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counts[0], 20000u);
    EXPECT_EQ(counts[1], 20000u);
    int builds = 0;
    for (const TTexts& t : texts) {
        builds += static_cast<int>(std::count(t.begin(), t.end(), "Building index ..."));
    }
    EXPECT_EQ(builds, 1);
}

// ---- damage

struct TDamage
{
    const char* What;
    // Changes the index bytes; aPart2 and aPart4 are the offsets of parts 2 and 4.
    std::function<void(std::string& aBytes, std::size_t aPart2, std::size_t aPart4)> Change;
    // A substring that the error message must contain.
    const char* Expected; // part of the message
};

TEST_F(IndexReader, DamagedIndexesAreRefusedWithAMessage)
{
    // Sequences 0 and 1; k-mer 0xE4E4 occurs three times, 0xFFFE once.
    const std::string text = ">a\nACGTACGTACGTACGT\n>b\nACGTACGTAAAAAAAC\n";
    // The directory starts 65536 × 16 bytes before part 4, one 16-byte entry per k-mer value. The
    // cases write the occurrence count as a uint32 at the entry's start and a block position as an
    // int64 at entry + 8.
    const auto entry = [](std::size_t aPart4, uint16_t aKmer) {
        return aPart4 - 65536 * 16 + 16 * std::size_t{aKmer};
    };
    const TDamage damages[] = {
        {"empty", [](std::string& b, auto, auto) { b.clear(); }, "too short for an index"},
        {"cut in the header", [](std::string& b, auto, auto) { b.resize(29); },
         "too short for an index"},
        {"foreign magic", [](std::string& b, auto, auto) { b[0] = 'K'; },
         "does not start with \"kvidx__1.0\""},
        {"k-mer size", [](std::string& b, auto, auto) { Put<uint16_t>(b, 20, 9); },
         "k-mer size 9 (expected 8)"},
        {"name length", [](std::string& b, auto, auto) { Put<uint32_t>(b, 26, 0xFFFFFFF0u); },
         "stored database name of 4,294,967,280 characters"},
        {"format word length",
         [](std::string& b, std::size_t p2, auto) { Put<uint32_t>(b, p2 - 30, 1'000'000); },
         "format word of 1,000,000 characters"},
        {"sequence count", [](std::string& b, auto, auto) { Put<uint32_t>(b, 22, 3); },
         "position table is said to hold 16 bytes, but 3 sequences take 24"},
        {"huge sequence count",
         [](std::string& b, std::size_t p2, auto) {
             // A sequence count of 2^30 with a table length of 2^30 × 8 stored to match passes the
             // length check. The check that fails is the one on the end of the directory.
             Put<uint32_t>(b, 22, 0x40000000u);
             Put<int64_t>(b, p2 - 16, int64_t{0x40000000} * 8);
         },
         "the file is truncated: its directory would end at offset"},
        {"cut in the directory", [](std::string& b, auto, std::size_t p4) { b.resize(p4 - 100); },
         "the file is truncated"},
        {"absent k-mer with a position",
         [&](std::string& b, auto, std::size_t p4) { Put<int64_t>(b, entry(p4, 5) + 8, p4); },
         "directory entry 5 has no occurrences but points to offset"},
        {"block past the end",
         [&](std::string& b, auto, std::size_t p4) { Put<uint32_t>(b, entry(p4, 0xFFFE), 999); },
         "directory entry 65,534 points past the end of the file"},
        {"block out of place",
         [&](std::string& b, auto, std::size_t p4) {
             // The position of 0xE4E4's entry is moved 4 bytes into part 4, off the place where
             // its block starts.
             Put<int64_t>(b, entry(p4, 0xE4E4) + 8, p4 + 4);
         },
         "directory entry 58,596 points to offset"},
        {"last block cut", [](std::string& b, auto, auto) { b.resize(b.size() - 4); },
         "points past the end of the file"},
        {"bytes after the last block", [](std::string& b, auto, auto) { b += "xx"; },
         "the file has 2 bytes after its last block"},
    };
    const std::string db = Indexed("reads.fa", text);
    const std::string index = IndexFileNameOf(db);
    const std::string good = ReadFile(index);
    // Here the stored name is counted as db's UTF-16 length, so part 2 is 60 + 2 × that length.
    // Part 4 follows 16 bytes of positions (two sequences) and the 65536 × 16-byte directory.
    const std::size_t part2 = 60 + 2 * Utf8ToUtf16(db).size();
    const std::size_t part4 = part2 + 16 + 65536 * 16;
    for (const TDamage& damage : damages) {
        // Each case starts from the good bytes. Resetting the time keeps the rewritten index newer
        // than the database, so it is read and not rebuilt for being outdated.
        std::string bytes = good;
        damage.Change(bytes, part2, part4);
        WriteFile(index, bytes);
        SetTime(index, 10);
        try {
            TDBIndexReader reader(db);
            ADD_FAILURE() << damage.What << ": accepted";
        } catch (const TIndexError& e) {
            const std::string message = e.what();
            // The message must start with the index path, name the damage, and end with the advice
            // to delete the file.
            EXPECT_EQ(message.rfind(index + ": ", 0), 0u) << message;
            EXPECT_NE(message.find(damage.Expected), std::string::npos) << message;
            EXPECT_NE(message.find("; delete the file and the next search rebuilds it"),
                      std::string::npos)
                << message;
        }
        // The damaged file must still be there, byte for byte: a refused index is never rebuilt
        // over.
        EXPECT_EQ(ReadFile(index), bytes) << damage.What << ": the damaged file was replaced";
    }
}

TEST_F(IndexReader, DamagedBlocksAndPositionsAreRefusedOnLookup)
{
    // The same two sequences as above. In part 4 the block of 0xE4E4 holds a uint32 count followed
    // by 8-byte occurrences, each a uint32 ID and a uint32 offset, so p4 + 4 + 8 and p4 + 4 + 12
    // are the ID and offset of the second occurrence.
    const std::string db = Indexed("reads.fa", ">a\nACGTACGTACGTACGT\n>b\nACGTACGTAAAAAAAC\n");
    const std::string index = IndexFileNameOf(db);
    const std::string good = ReadFile(index);
    const std::size_t part2 = 60 + 2 * Utf8ToUtf16(db).size();
    const std::size_t part4 = part2 + 16 + 65536 * 16;
    // Blocks: 0xE4E4 at part4 (count 3), 0xFFFE after it.
    const TDamage damages[] = {
        {"block count", [](std::string& b, auto, std::size_t p4) { Put<uint32_t>(b, p4, 2); },
         "the block of k-mer value 58,596 holds 2 occurrences, but its directory entry says 3"},
        {"sequence ID",
         [](std::string& b, auto, std::size_t p4) { Put<uint32_t>(b, p4 + 4 + 8, 2); },
         "holds sequence ID 2 at offset 9, but the index holds 2 sequences"},
        {"offset 0", [](std::string& b, auto, std::size_t p4) { Put<uint32_t>(b, p4 + 4 + 12, 0); },
         "holds sequence ID 0 at offset 0"},
    };
    for (const TDamage& damage : damages) {
        std::string bytes = good;
        damage.Change(bytes, part2, part4);
        WriteFile(index, bytes);
        SetTime(index, 10);
        // Built outside the try: this damage must pass the open and come out only on lookup.
        TDBIndexReader reader(db);
        try {
            TIndexColArray entries;
            uint32_t count = 0;
            reader.GetKmers(0xE4E4, count, entries);
            reader.GetFilePosition(1);
            ADD_FAILURE() << damage.What << ": accepted";
        } catch (const TIndexError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(damage.Expected), std::string::npos) << message;
            EXPECT_NE(message.find("delete the file"), std::string::npos) << message;
            // Reading into the caller's storage checks the same and says the same.
            std::vector<TIndexCol> into(reader.KmerCount(0xE4E4));
            try {
                reader.ReadKmers(0xE4E4, into);
                ADD_FAILURE() << damage.What << ": accepted by ReadKmers";
            } catch (const TIndexError& again) {
                EXPECT_EQ(std::string(again.what()), message);
            }
        }
    }
}

TEST_F(IndexReader, LargePositionTableNamesItsFirstBadEntry)
{
    // Enough records that the table is checked in stretches on several threads at once.
    constexpr uint32_t Records = 300'000;
    std::string text;
    // Every record ">\nA\n" is 4 bytes, so sequence i starts at 4 × i and the file has 1,200,000
    // bytes.
    text.reserve(Records * 4);
    for (uint32_t i = 0; i < Records; ++i) {
        text += ">\nA\n";
    }
    // Two worker threads for the build and for every open in this test.
    const TThreadLimit threads(2);
    const std::string db = Indexed("many.fa", text);
    const std::string index = IndexFileNameOf(db);
    const std::string good = ReadFile(index);
    const std::size_t part2 = 60 + 2 * Utf8ToUtf16(db).size();
    // Opening the good index once proves that it holds every record before any damage is done.
    EXPECT_EQ(TDBIndexReader(db).SequenceCount, Records);
    const auto position = [](uint32_t aID) { return int64_t{aID} * 4; };
    const struct
    {
        std::vector<std::pair<uint32_t, int64_t>> Changes;
        std::string Expected;
    } cases[] = {
        // Each change alone, and the later in the table named second even when its stretch is
        // checked first.
        {{{290'000, position(289'999)}},
         "the position of sequence 290,000 is 1,159,996, not after that of sequence 289,999, "
         "1,159,996"},
        {{{290'000, position(289'999)}, {70'000, 1}},
         "the position of sequence 70,000 is 1, not after that of sequence 69,999, 279,996"},
        // Across the border of two stretches.
        {{{65'536, position(65'535)}},
         "the position of sequence 65,536 is 262,140, not after that of sequence 65,535, 262,140"},
        {{{Records - 1, position(Records)}},
         "the position of sequence 299,999 is 1,200,000, but many.fa has 1,200,000 bytes"},
        {{{0, 4}, {200'000, 0}}, "the position of sequence 0 is 4, not 0"},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        for (const auto& [id, value] : c.Changes) {
            Put<int64_t>(bytes, part2 + 8 * std::size_t{id}, value);
        }
        WriteFile(index, bytes);
        SetTime(index, 10);
        // Each case must be refused at open with the mismatch message.
        ExpectMismatchAtOpen(db, index, c.Expected);
    }
}

TEST_F(IndexReader, ManyPositionsAtOnceAreThoseOfGetFilePosition)
{
    std::string text;
    for (int i = 0; i < 30'000; ++i) {
        // Records of 1 to 7 bases give uneven gaps between positions. The one-by-one positions are
        // the reference for every round.
        text += ">r" + std::to_string(i) + "\n" + std::string(1 + i % 7, "ACGT"[i % 4]) + "\n";
    }
    const std::string db = Indexed("many.fa", text);
    TDBIndexReader reader(db);
    ASSERT_EQ(reader.SequenceCount, 30'000u);
    std::vector<int64_t> all(reader.SequenceCount);
    for (uint32_t id = 0; id < reader.SequenceCount; ++id) {
        all[id] = reader.GetFilePosition(id);
    }
    // Dense and sparse stretches, repeats, a descent, the last ID.
    std::mt19937 random(3);
    // With seed 3 the rounds repeat on every run. Steps are 1–4 for six picks in ten, 0–19,999 for
    // three, and 0 (a repeated ID) for one. In rounds 0, 5, 10 and 15 a one-in-a-hundred step back
    // of 9,000 makes a descent.
    for (int round = 0; round < 20; ++round) {
        std::vector<uint32_t> ids;
        uint32_t id = random() % 50;
        while (id < reader.SequenceCount) {
            ids.push_back(id);
            const uint32_t pick = random() % 10;
            id += pick < 6 ? 1 + random() % 4 : pick < 9 ? random() % 20'000 : 0;
            if (round % 5 == 0 && random() % 100 == 0 && id > 9'000) {
                id -= 9'000;
            }
        }
        ids.push_back(reader.SequenceCount - 1);
        // -7 marks slots that GetFilePositions failed to write.
        std::vector<int64_t> positions(ids.size(), -7);
        reader.GetFilePositions(ids, positions);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ASSERT_EQ(positions[i], all[ids[i]]) << "round " << round << " ID " << ids[i];
        }
    }
    std::vector<int64_t> one(1);
    // ID SequenceCount is one past the last and throws like the single lookup.
    EXPECT_THROW(reader.GetFilePositions(std::vector<uint32_t>{reader.SequenceCount}, one),
                 TIndexError);
}

TEST_F(IndexReader, ManyPositionsAtOnceRefuseADamagedOneAsGetFilePositionDoes)
{
    const std::string db = Indexed("reads.fa", ">a\nACGTACGT\n>b\nACGTACGT\n>c\nACGTACGT\n");
    const std::string index = IndexFileNameOf(db);
    std::string bytes = ReadFile(index);
    // Records start at 0, 12 and 24. Byte 13 of record 1 still lies between 0 and 24, so the open
    // accepts it and only a lookup of sequence 1 notices.
    Put<int64_t>(bytes, 60 + 2 * Utf8ToUtf16(db).size() + 8, 13); // inside record 1, in order
    WriteFile(index, bytes);
    SetTime(index, 10);
    TDBIndexReader reader(db);
    std::vector<int64_t> positions(2);
    // Sequence 1 is not asked for: its damage goes unnoticed, as it would one by one.
    reader.GetFilePositions(std::vector<uint32_t>{0, 2}, positions);
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 24}));
    positions.resize(3);
    // The first pass asks through GetFilePositions, the second through GetFilePosition. Both must
    // give the identical message.
    for (int one = 0; one < 2; ++one) {
        try {
            if (one) {
                reader.GetFilePosition(1);
            } else {
                reader.GetFilePositions(std::vector<uint32_t>{0, 1, 2}, positions);
            }
            ADD_FAILURE() << "a position inside a record was accepted";
        } catch (const TIndexError& e) {
            EXPECT_EQ(std::string(e.what()),
                      index + ": index does not match its database; rebuild (sequence 1 is said "
                              "to start at byte 13 of reads.fa, where no record starts)");
        }
    }
}

TEST_F(IndexReader, ManyPositionsAtOnceCheckRecordStartsAsOneByOne)
{
    // The starts of positions close together are checked from one read of the database, or from
    // the bytes the record reader read for the records, as a search checks them: a position
    // moved into its record, among dense neighbours, and records cut off by a database that
    // shrank after the index was opened, give the error of the lookup one by one.
    std::string text;
    for (int i = 0; i < 3'000; ++i) {
        // Every third record ends its header in "\r\n", so a record start is preceded by either
        // newline byte.
        text += ">r" + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n") +
                std::string(1 + i % 50, "ACGT"[i % 4]) + "\n";
    }
    const std::string db = Indexed("reads.fa", text);
    const std::string index = IndexFileNameOf(db);
    std::vector<uint32_t> ids;
    // Steps of 1 + id % 3 take every ID except those ≡ 2 mod 3: 0, 1, 3, 4, 6, 7, …
    for (uint32_t id = 0; id < 3'000; id += 1 + id % 3) {
        ids.push_back(id);
    }
    std::vector<int64_t> expected(ids.size());
    std::vector<int64_t> positions(ids.size());
    {
        TDBIndexReader reader(db);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            expected[i] = reader.GetFilePosition(ids[i]);
        }
        reader.GetFilePositions(ids, positions);
        EXPECT_EQ(positions, expected);
    }
    const auto errorOf = [&](const std::function<void()>& aLookup) -> std::string {
        try {
            aLookup();
        } catch (const TIndexError& e) {
            return e.what();
        }
        return "accepted";
    };
    // As a search: positions without checks, the starts checked on the bytes read for the
    // records (every one of which shows a record start when the index is right).
    const auto checkedOnRecords = [&](TDBIndexReader& aReader) {
        // false skips the start checks in GetFilePositions. ReadSamples fills two bytes per
        // position into startBytes, and the callback counts those that read newline then '>'
        // before checking the start against the index.
        aReader.GetFilePositions(ids, positions, false);
        const TRandomSequenceReader records(db);
        std::vector<unsigned char> startBytes(2 * ids.size(), 0);
        std::size_t shown = 0;
        records.ReadSamples(
            positions,
            [&](std::size_t aIndex, TSimpleSequenceSample&) {
                const unsigned char* bytes = &startBytes[2 * aIndex];
                shown += (bytes[0] == '\n' || bytes[0] == '\r') && bytes[1] == '>' ? 1 : 0;
                aReader.CheckRecordStart(ids[aIndex], positions[aIndex], bytes);
                return true;
            },
            startBytes);
        return shown;
    };
    {
        TDBIndexReader reader(db);
        std::size_t shown = 0;
        EXPECT_EQ(errorOf([&] { shown = checkedOnRecords(reader); }), "accepted");
        // Sequence 0 starts at byte 0 with nothing before it, so the count is one less than the
        // number of IDs.
        EXPECT_EQ(shown, ids.size() - 1); // all but sequence 0 at byte 0
        EXPECT_EQ(positions, expected);
    }
    // Sequence 1,201 one character into its record, still after its predecessor.
    const uint32_t moved = 1'201;
    const std::string good = ReadFile(index);
    std::string damaged = good;
    const std::size_t part2 = 60 + 2 * Utf8ToUtf16(db).size();
    int64_t position = 0;
    std::memcpy(&position, damaged.data() + part2 + 8 * moved, sizeof position);
    Put<int64_t>(damaged, part2 + 8 * moved, position + 1);
    WriteFile(index, damaged);
    SetTime(index, 10);
    {
        TDBIndexReader reader(db);
        const std::string one = errorOf([&] { reader.GetFilePosition(moved); });
        EXPECT_NE(one.find("where no record starts"), std::string::npos) << one;
        EXPECT_EQ(errorOf([&] { reader.GetFilePositions(ids, positions); }), one);
        EXPECT_EQ(errorOf([&] { checkedOnRecords(reader); }), one);
        const std::vector<uint32_t> around = {1'199, 1'200, 1'202, 1'203};
        std::vector<int64_t> four(around.size());
        // These neighbours leave 1,201 out, so they must pass.
        EXPECT_EQ(errorOf([&] { reader.GetFilePositions(around, four); }), "accepted");
    }
    // The database loses its last records while the index is open.
    WriteFile(index, good);
    SetTime(index, 10);
    TDBIndexReader reader(db);
    const uint32_t firstLost = 2'500;
    // The reader is opened before the cut, so its open-time checks passed. The database is cut one
    // byte before record 2,500 starts.
    ASSERT_EQ(::truncate(db.c_str(), reader.GetFilePosition(firstLost) - 1), 0);
    // The first asked ID at or past the cut. Its single lookup gives the message every path must
    // repeat.
    const uint32_t firstAsked = *std::lower_bound(ids.begin(), ids.end(), firstLost);
    const std::string one = errorOf([&] { reader.GetFilePosition(firstAsked); });
    EXPECT_NE(one.find("sequence " + GroupedNumber(firstAsked)), std::string::npos) << one;
    EXPECT_EQ(errorOf([&] { reader.GetFilePositions(ids, positions); }), one);
    EXPECT_EQ(errorOf([&] { checkedOnRecords(reader); }), one);
}

TEST_F(IndexReader, PositionsThatDoNotFitTheDatabaseAreRefusedAtOpen)
{
    // Records at 0, 12 and 24; the file has 36 bytes.
    const std::string db = Indexed("reads.fa", ">a\nACGTACGT\n>b\nACGTACGT\n>c\nACGTACGT\n");
    const std::string index = IndexFileNameOf(db);
    const std::string good = ReadFile(index);
    const std::size_t part2 = 60 + 2 * Utf8ToUtf16(db).size();
    const struct
    {
        int64_t Positions[3];
        const char* Expected;
    } cases[] = {
        {{5, 12, 24}, "the position of sequence 0 is 5, not 0"},
        {{0, -5, 24}, "the position of sequence 1 is -5, not after that of sequence 0, 0"},
        {{0, 12, 12}, "the position of sequence 2 is 12, not after that of sequence 1, 12"},
        {{0, 24, 12}, "the position of sequence 2 is 12, not after that of sequence 1, 24"},
        {{0, 12, 36}, "the position of sequence 2 is 36, but reads.fa has 36 bytes"},
        {{0, 12, 1'000'000}, "the position of sequence 2 is 1,000,000, but reads.fa has 36 bytes"},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        for (std::size_t i = 0; i < 3; ++i) {
            Put<int64_t>(bytes, part2 + 8 * i, c.Positions[i]);
        }
        WriteFile(index, bytes);
        SetTime(index, 10);
        ExpectMismatchAtOpen(db, index, c.Expected);
    }
    // The database shrank under an index without fingerprint (made elsewhere, same time stamp).
    WriteFile(index, good);
    SetTime(index, 10);
    // The shrunken database keeps time 0 under the index at 10, so it looks current by time but
    // must still be refused.
    WriteFile(db, ">a\nACGTACGT\n>b\n");
    SetTime(db, 0);
    EXPECT_THROW(TDBIndexReader reader(db), TIndexError);
}

// ---- staleness

TEST_F(IndexReader, EveryChangeOfTheDatabaseEndsInARebuild)
{
    // Each change keeps or restores the time stamp, so that only the fingerprint can tell.
    const std::string original = ">a\nACGTACGTAAAAAAAC\n>b\nAAAAAAACACGTACGT\n>c\nCCCCCCCC\n";
    const struct
    {
        const char* What;
        std::function<void(const std::string& aDB, TTempDir& aDir)> Change;
        const char* Reason;
    } cases[] = {
        {"replaced by a shorter file",
         [](const std::string& aDB, TTempDir&) { WriteFile(aDB, ">c\nCCCCCCCC\n"); },
         "has changed since the index was built (52 bytes then, 12 now)"},
        {"the same size with its records reordered",
         [&](const std::string& aDB, TTempDir&) {
             WriteFile(aDB, ">b\nAAAAAAACACGTACGT\n>a\nACGTACGTAAAAAAAC\n>c\nCCCCCCCC\n");
         },
         "has other contents than when it was indexed"},
        {"replaced by a copy with an older time stamp (cp -p)",
         [](const std::string& aDB, TTempDir& aDir) {
             WriteFile(aDir.File("new.fa"),
                       ">b\nAAAAAAACACGTACGT\n>a\nACGTACGTAAAAAAAC\n>c\nCCCCCCCC\n");
             const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, aDir.File("new.fa").c_str(), old, 0), 0);
             ASSERT_EQ(::rename(aDir.File("new.fa").c_str(), aDB.c_str()), 0);
         },
         "is another file than the one indexed (it was replaced or copied)"},
        {"appended to in the same time-stamp tick",
         [](const std::string& aDB, TTempDir&) {
             WriteFile(aDB, ReadFile(aDB) + ">d\nGGGGGGGG\n");
         },
         "has changed since the index was built (52 bytes then, 64 now)"},
        {"touched", [](const std::string&, TTempDir&) {},
         "has another modification time than when it was indexed"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so one case's index cannot reach the next.
        TTempDir dir;
        const std::string db = dir.File("reads.fa");
        WriteFile(db, original);
        {
            TDBIndexReader first(db);
        }
        struct stat before;
        ASSERT_EQ(::stat(db.c_str(), &before), 0);
        c.Change(db, dir);
        // "touched" moves the modification time one second later. The other cases get back the
        // time before the change, except the cp -p case, which keeps the old time of its renamed
        // copy.
        if (std::string(c.What) == "touched") {
            const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), later, 0), 0);
        } else if (std::string(c.What).find("cp -p") == std::string::npos) {
            const timespec same[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), same, 0), 0);
        }
        EXPECT_FALSE(IndexIsCurrent(db)) << c.What;
        TTexts texts;
        TDBIndexReader reader(db, Collect(texts));
        ASSERT_GE(texts.size(), 2u) << c.What;
        EXPECT_EQ(texts[0],
                  "reads.kvidx is outdated: reads.fa " + std::string(c.Reason) + "; rebuilding it")
            << c.What;
        EXPECT_EQ(texts[1], "Creating index ...") << c.What;
        // The new index answers for the new contents.
        const std::string now = ReadFile(db);
        std::size_t records = 0;
        for (uint32_t id = 0; id < reader.SequenceCount; ++id) {
            const int64_t position = reader.GetFilePosition(id);
            // Each new position must land on '>'. The sequences hold no other '>', so the number
            // of '>' equals the number of records.
            ASSERT_EQ(now[static_cast<std::size_t>(position)], '>') << c.What;
            ++records;
        }
        EXPECT_EQ(records, static_cast<std::size_t>(std::count(now.begin(), now.end(), '>')));
        EXPECT_TRUE(IndexIsCurrent(db)) << c.What;
    }
}

TEST_F(IndexReader, FingerprintFileOfAnotherIndexIsIgnored)
{
    // A build killed between its two renames leaves the new index beside the old fingerprint.
    const std::string db = fDir.File("reads.fa");
    WriteFile(db, ">a\nACGTACGT\n");
    {
        TDBIndexReader first(db);
    }
    // The first build's fingerprint is kept, then the database changes and is indexed again.
    const std::string fingerprint = ReadFile(FingerprintFileNameOf(db));
    WriteFile(db, ">a\nACGTACGT\n>b\nAAAAAAAC\n");
    {
        TDBIndexReader second(db);
    }
    // The old fingerprint next to the new index must be ignored, not make the index outdated:
    // Current stays true while HasFingerprint is false.
    WriteFile(FingerprintFileNameOf(db), fingerprint);
    const TIndexState state = CheckIndexState(db);
    EXPECT_TRUE(state.Current);
    EXPECT_FALSE(state.HasFingerprint);
    // A damaged fingerprint file is not trusted.
    WriteFile(FingerprintFileNameOf(db), "varnelle-index-fingerprint 1\ndatabase-size x\n");
    EXPECT_FALSE(IndexIsCurrent(db));
}

// ---- the user's files

TEST_F(IndexReader, DatabaseNamedLikeItsIndexIsLeftAlone)
{
    // The database has the index extension: the open is refused without the delete advice, the
    // file keeps its bytes, and nothing else appears in the folder.
    const std::string db = fDir.File("x.kvidx");
    const std::string text = ">a\nACGTACGT\n";
    WriteFile(db, text);
    try {
        TDBIndexReader reader(db);
        ADD_FAILURE() << "searched";
    } catch (const TIndexError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("the database has the name of its own index file"),
                  std::string::npos)
            << message;
        EXPECT_EQ(message.find("delete"), std::string::npos) << message;
    }
    EXPECT_EQ(ReadFile(db), text);
    EXPECT_EQ(ListFolder(fDir.Path()), std::vector<std::string>{"x.kvidx"});
}

TEST_F(IndexReader, FilesOfAKilledBuildGoWhenNoBuildRuns)
{
    const std::string db = fDir.File("reads.fa");
    WriteFile(db, ">a\nACGTACGT\n");
    {
        TDBIndexReader first(db);
    }
    const auto leaveDebris = [&] {
        ::mkdir(fDir.File("idx").c_str(), 0777);
        WriteFile(fDir.File("idx/reads.kvbuild"), "varnelle-index-build\n");
        WriteFile(fDir.File("idx/reads.samples.idx"), std::string(800, 'x'));
        WriteFile(fDir.File("idx/reads.run1.idx.txt"), std::string(800, 'x'));
    };
    leaveDebris();
    // Another process is building in the folder: its files are not debris.
    const int other = ::open(fDir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    {
        TDBIndexReader busy(db);
    }
    // All three files survive while the lock is held. After close releases it, the next open
    // removes them and the idx folder.
    EXPECT_EQ(ListFolder(fDir.File("idx")).size(), 3u);
    ::close(other);
    {
        TDBIndexReader idle(db);
    }
    EXPECT_EQ(ListFolder(fDir.Path()),
              (std::vector<std::string>{"reads.fa", "reads.kvidx", "reads.kvidx.fingerprint"}));
}

TEST_F(IndexReader, DatabaseWithoutRecordsHasNoKmers)
{
    // Text without any '>' still counts as one sequence at byte 0, and every directory entry has a
    // count of 0.
    TDBIndexReader reader(Indexed("notes.txt", "just some text\n"));
    EXPECT_EQ(reader.SequenceCount, 1u);
    EXPECT_EQ(reader.GetFilePosition(0), 0);
    for (const TFilePosEntry& entry : reader.Directory()) {
        ASSERT_EQ(entry.count, 0u);
    }
}

TEST_F(IndexReader, MissingDatabaseWithoutIndexIsAnError)
{
    try {
        TDBIndexReader reader(fDir.File("missing.fa"));
        ADD_FAILURE() << "no error";
    } catch (const TFileError& e) {
        // A missing database with no index throws TFileError with this text, and the folder stays
        // empty: no index was written.
        EXPECT_EQ(std::string(e.what()), "Could not read or find file: " + fDir.File("missing.fa"));
    }
    EXPECT_TRUE(ListFolder(fDir.Path()).empty());
}

} // namespace
