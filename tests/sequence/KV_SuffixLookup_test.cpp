/*
 * Checks TSuffixLookup::Find against std::string_view::find on texts built to stress it: runs of
 * one code, a two-code repeat, random single-bit codes, bytes above 127 and zero, and a text
 * framed by one byte. Each substring, suffix, probe with its last byte changed, and probe longer
 * than the text must give find's first position. The one deliberate difference is an empty probe,
 * which must give npos where find gives 0.
 */
#include "sequence/KV_SuffixLookup.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>

namespace {

// The one stop check shared by every lookup built here; MakeLookup wraps it in a TStopPoll for the
// constructor.
const TKernelStopCheck gNever;

KVKernels::TSuffixLookup MakeLookup(std::string_view aText)
{
    KVKernels::TStopPoll poll(gNever);
    return KVKernels::TSuffixLookup(aText, poll);
}

// Every substring of aText up to aMaxLength bytes and every suffix, each also with its last byte
// changed, and a probe longer than the text: each must be found where find() finds it.
void ExpectFirstOccurrencesOfFind(const std::string& aText, std::size_t aMaxLength)
{
    const KVKernels::TSuffixLookup lookup = MakeLookup(aText);
    const std::string_view text = aText;
    const auto expectSame = [&](const std::string& aProbe) {
        // An empty probe is expected to miss, even though find would report position 0.
        const std::size_t expected = aProbe.empty() ? std::string_view::npos : text.find(aProbe);
        ASSERT_EQ(lookup.Find(aProbe), expected) << "probe of " << aProbe.size() << " bytes";
    };
    for (std::size_t start = 0; start < aText.size(); ++start) {
        for (std::size_t length = 1; start + length <= aText.size(); ++length) {
            // Substrings longer than aMaxLength are skipped unless they reach the text's end, so
            // every suffix is still probed while the work stays bounded.
            if (length > aMaxLength && start + length < aText.size()) {
                continue;
            }
            std::string probe = aText.substr(start, length);
            expectSame(probe);
            // Overwriting the last byte yields misses and near-misses; when the new byte equals
            // the old one, the probe simply repeats a hit.
            for (const char other : {'\0', '\x01', '\x10', '\xAC', '\xFF'}) {
                probe.back() = other;
                expectSame(probe);
            }
        }
    }
    expectSame("");
    // One byte longer than the text, so it can never occur and must give npos.
    expectSame(aText + aText.substr(0, 1));
}

} // namespace

TEST(SuffixLookup, FindsTheFirstOccurrenceAsFindDoes)
{
    std::mt19937 random(3);
    std::string randomCodes(400, '\0');
    for (char& c : randomCodes) {
        // Only the values 1, 2, 4 and 8 occur.
        c = static_cast<char>(1 << (random() % 4));
    }
    std::string withHighBytes = randomCodes.substr(0, 150);
    for (std::size_t i = 0; i < withHighBytes.size(); i += 7) {
        // Every seventh byte is set to 0x80 or above, so high bytes are compared with what find
        // reports.
        withHighBytes[i] = static_cast<char>(0x80 + random() % 128);
    }
    const struct
    {
        const char* Name;
        std::string Text;
        std::size_t MaxLength;
    } cases[] = {
        {"one byte", std::string(1, '\x08'), 2},
        {"a run of one code", std::string(300, '\x08'), 40},
        {"a run with one other byte at the end", std::string(300, '\x08') + '\x04', 40},
        {"a dinucleotide repeat",
         [] {
             std::string text;
             for (int i = 0; i < 150; ++i) {
                 text += "\x08\x04";
             }
             return text;
         }(),
         600},
        {"random codes", randomCodes, 40},
        {"bytes above 127 and 0", withHighBytes + std::string(3, '\0') + withHighBytes, 30},
        {"framed", "\x10" + randomCodes.substr(0, 200) + "\x10", 40},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        ExpectFirstOccurrencesOfFind(testCase.Text, testCase.MaxLength);
        // An ASSERT inside the lambda only leaves the lambda, so the loop checks for a fatal
        // failure and stops at the first failing case.
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

TEST(SuffixLookup, AnEmptyTextHoldsNothing)
{
    const KVKernels::TSuffixLookup lookup = MakeLookup("");
    EXPECT_EQ(lookup.Find("\x08"), std::string_view::npos);
    EXPECT_EQ(lookup.Find(""), std::string_view::npos);
}
