// The manifest parser without a network: the sizes come from the lookup it is handed. The walk's
// rules are tested through the test server in KV_UpdateCheck_test.cpp; here what the parser asks
// the lookup, and the fuzz harness on hand-made and kept inputs
// (tests/data/fuzz-regressions/manifest-*).

#include "ManifestFuzz.h"
#include "support/TestSupport.h"
#include "update/KV_UpdateManifest.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// 64 characters, the length of a SHA-256 digest in hex.
const std::string Sha(64, 'a');

// Hands the bytes to the fuzz entry point, exactly as the fuzzer would.
void Feed(const std::string& aBytes)
{
    FuzzManifestBytes(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size());
}

} // namespace

// The file listed before baseurl is asked under a bare "/early", the upper-case FILE nested in
// another element still counts, its leading slash is dropped from the stored name, and the
// lookup's answers 100 and 200 sum to 300.
TEST(ManifestParser, AsksTheSizeOfEachFileUnderTheBaseUrlKnownAtThatPoint)
{
    const std::string manifest =
        R"(<u><file name="early" sha256=")" + Sha +
        R"("/><baseurl path="https://h/files/"/><x><FILE name="/a/b" sha256=")" + Sha +
        R"("/></x><release version="2.0" expires="2030-01-01"/></u>)";
    std::vector<std::string> asked;
    TManifest parsed;
    ASSERT_TRUE(ParseManifest(manifest, parsed, [&](const std::string& aURL) {
        asked.push_back(aURL);
        return static_cast<int64_t>(asked.size() * 100);
    }));
    EXPECT_EQ(asked, (std::vector<std::string>{"/early", "https://h/files/a/b"}));
    ASSERT_EQ(parsed.RemoteFile.size(), 2u);
    EXPECT_EQ(parsed.RemoteFile[1].filename, "a/b");
    EXPECT_EQ(parsed.RemoteDownloadSize, 300);
    EXPECT_EQ(parsed.RemoteVersion, "2.0");
    EXPECT_EQ(parsed.Expires, "2030-01-01");
    EXPECT_FALSE(parsed.Rejected);
}

// On unclosed XML the parser returns false and keeps the fields it was given.
TEST(ManifestParser, NotXmlLeavesTheManifestAsItWas)
{
    TManifest parsed;
    parsed.RemoteVersion = "1.0";
    EXPECT_FALSE(ParseManifest("<u><release version=\"2.0\">", parsed,
                               [](const std::string&) { return int64_t{0}; }));
    EXPECT_EQ(parsed.RemoteVersion, "1.0");
}

TEST(ManifestParser, HarnessKeepsItsRulesOnHandMadeAndKeptInputs)
{
    // 5000 nested elements to test deep nesting.
    std::string deep;
    for (int i = 0; i < 5000; ++i) {
        deep = "<d>" + deep + "</d>";
    }
    // Empty input, a minimal document, deep nesting, a pre-release and a malformed version, and a
    // document declaring an external entity.
    const std::string inputs[] = {
        "",
        "<u/>",
        deep,
        R"(<u><release version="1.10.0.0-rc.1"/></u>)",
        R"(<u><release version="01.2..3"/><file name="x" sha256=")" + Sha + R"("/></u>)",
        R"(<!DOCTYPE u [<!ENTITY e SYSTEM "file:///etc/passwd">]><u><release info="&e;"/></u>)",
    };
    for (const std::string& input : inputs) {
        Feed(input);
    }
    // Every kept input whose name starts with "manifest-" is replayed, with the trace naming the
    // file on failure.
    for (const auto& entry : std::filesystem::directory_iterator(TestData("fuzz-regressions"))) {
        if (entry.path().filename().string().starts_with("manifest-")) {
            SCOPED_TRACE(entry.path().string());
            Feed(ReadFile(entry.path().string()));
        }
    }
}
