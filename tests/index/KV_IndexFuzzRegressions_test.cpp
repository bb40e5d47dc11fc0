// The index reader's fuzz harness on hand-made damage to each part of an index, and on every
// input that once made the fuzz target fail (tests/data/fuzz-regressions/index-*).

#include "IndexFuzz.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

bool Feed(const std::string& aBytes)
{
    return FuzzIndexBytes(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size());
}

// One patch: region (0 header, 1 positions, 2 directory, 3 blocks, 4 past the end, 5 cut the
// file), a little-endian 16-bit offset, then the bytes.
std::string Patch(int aRegion, uint16_t aOffset, const std::string& aBytes)
{
    return std::string{static_cast<char>(aRegion), static_cast<char>(aOffset & 0xFF),
                       static_cast<char>(aOffset >> 8), static_cast<char>(aBytes.size())} +
           aBytes;
}

} // namespace

TEST(IndexFuzzRegressions, DamageToEachPartIsRefusedWithoutFault)
{
    const std::string ones(8, '\xFF');
    const std::string zeros(8, '\0');
    const std::string odd = "\x01";
    struct TCase
    {
        const char* Name;
        std::string Input;
        bool Accepted;
    };
    const TCase cases[] = {
        {"the index as built", odd, true},
        {"a patch that changes nothing", odd + Patch(0, 0, "k"), true},
        {"no bytes", "", false},
        {"a few bytes", "\x02kvidx", false},
        {"k-mer size", odd + Patch(0, 20, "\x09"), false},
        {"sequence count", odd + Patch(0, 22, ones.substr(0, 4)), false},
        {"name length", odd + Patch(0, 26, ones.substr(0, 4)), false},
        {"a position repeats the one before", odd + Patch(1, 8, zeros), false},
        {"a negative position", odd + Patch(1, 16, ones), false},
        {"a directory count", odd + Patch(2, 0, ones), false},
        {"a block count", odd + Patch(3, 0, ones), false},
        {"an ID in a block", odd + Patch(3, 4, ones), false},
        {"bytes after the last block", odd + Patch(4, 0, zeros), false},
        {"the file cut short", odd + Patch(5, 100, ""), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Feed(c.Input), c.Accepted);
    }
}

TEST(IndexFuzzRegressions, KeptInputsReadWithoutFault)
{
    for (const auto& entry : std::filesystem::directory_iterator(TestData("fuzz-regressions"))) {
        if (entry.path().filename().string().starts_with("index-")) {
            SCOPED_TRACE(entry.path().string());
            Feed(ReadFile(entry.path().string()));
        }
    }
}
