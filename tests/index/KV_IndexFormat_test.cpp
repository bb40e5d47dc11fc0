// The index file's header: what the builder writes is what the reader reads back, with the
// parts after it where the stored lengths put them.

#include "index/KV_IndexFormat.h"
#include "platform/KV_Platform.h"
#include "sequence/KV_FileHelper.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TIndexHeader ReadBack(const std::string& aBytes)
{
    TTempDir dir;
    WriteFile(dir.File("x.kvidx"), aBytes);
    TFileStream stream(dir.File("x.kvidx"), TFileStream::TMode::Read);
    return ReadIndexHeader(stream, stream.Size());
}

} // namespace

TEST(IndexFormat, HeaderRoundTripsWithTheOffsetsOfItsLayout)
{
    struct TCase
    {
        const char* Name;
        uint32_t SequenceCount;
        std::string DatabaseName;
        int64_t OffsetPart2; // 60 + 2 * SLen
    };
    const TCase cases[] = {
        {"plain", 3, "reads.fa", 60 + 2 * 8},
        {"empty name, no records", 0, "", 60},
        {"outside the basic plane takes two units", 1, "\xF0\x9F\xA7\xAC.fa", 60 + 2 * 5},
        {"a byte that is not UTF-8", 7, "r\xFF.fa", 60 + 2 * 5},
        {"folders", 65536, "/data/run 2/reads.fq", 60 + 2 * 20},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TIndexHeader written = MakeIndexHeader(c.SequenceCount, c.DatabaseName);
        const std::string bytes = IndexHeaderBytes(written);
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), c.OffsetPart2);
        EXPECT_EQ(bytes.substr(0, 20), IndexMagicBytes());
        const TIndexHeader read = ReadBack(bytes + std::string(16, '\0'));
        EXPECT_EQ(read.kmerSize, 8);
        EXPECT_EQ(read.SequenceCount, c.SequenceCount);
        EXPECT_EQ(read.DatabaseName, c.DatabaseName);
        EXPECT_EQ(read.OffsetPart2(), c.OffsetPart2);
        EXPECT_EQ(read.OffsetPart3(), c.OffsetPart2 + 8 * int64_t{c.SequenceCount});
        EXPECT_EQ(read.OffsetPart4(), read.OffsetPart3() + 65536 * 16);
    }
}

// The stored lengths place what follows, not the lengths of the name read back: a stored name
// of escaped bytes that read as one UTF-8 character, and a format word other than "FASTA".
TEST(IndexFormat, StoredLengthsPlaceThePartsAfterTheHeader)
{
    std::string bytes = IndexMagicBytes();
    const auto put = [&](auto aValue) {
        bytes.append(reinterpret_cast<const char*>(&aValue), sizeof aValue);
    };
    put(uint16_t{8});
    put(uint32_t{2});
    put(uint32_t{2});
    put(char16_t{0xDCC3}); // the bytes C3 A9: "é" when read back
    put(char16_t{0xDCA9});
    put(uint32_t{3});
    for (char16_t unit : u"FQX") {
        if (unit != 0) {
            put(unit);
        }
    }
    put(int64_t{16});
    put(int64_t{-1});
    const TIndexHeader header = ReadBack(bytes);
    EXPECT_EQ(header.DatabaseName, "\xC3\xA9");
    EXPECT_EQ(header.OffsetPart2(), static_cast<int64_t>(bytes.size()));
}

TEST(IndexFormat, ANameTooLongToStoreIsRefused)
{
    EXPECT_THROW(MakeIndexHeader(1, std::string(MaxStoredNameLength + 1, 'a')), TIndexError);
    EXPECT_NO_THROW(MakeIndexHeader(1, std::string(MaxStoredNameLength, 'a')));
}
