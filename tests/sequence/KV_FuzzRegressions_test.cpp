// Every input that once made a fuzz target fail is replayed through the same harness.

#include "SequenceFuzz.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

TEST(FuzzRegressions, KeptInputsReadWithoutFault)
{
    const std::filesystem::path folder = TestData("fuzz-regressions");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".")) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().string());
        FuzzSequenceBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
}
