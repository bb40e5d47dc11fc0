/*
 * Checks the file helpers. A TLineReader reading through a TStreamSource over a TFileStream is
 * compared with a plain line splitter on random text and several buffer sizes. The tests also
 * cover the file-name helpers, file size and existence, the commit rule and permissions of
 * TAtomicFile, and the errors TFileStream raises.
 */
#include "platform/KV_Platform.h"
#include "sequence/KV_FileHelper.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

namespace {

// One line without its end, and the byte offset of its first byte in the file.
struct TLine
{
    std::string Text;
    int64_t Start;
    bool operator==(const TLine&) const = default;
};

// The plain definition of lines: a line ends at LF, CRLF or a lone CR.
std::vector<TLine> ReferenceLines(const std::string& aBytes)
{
    // For example, "a\r\nb\rc" gives {"a",0}, {"b",3}, {"c",5}.
    std::vector<TLine> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < aBytes.size()) {
        if (aBytes[i] == '\n' || aBytes[i] == '\r') {
            lines.push_back({aBytes.substr(start, i - start), static_cast<int64_t>(start)});
            // CR followed by LF is one line end, but LF followed by CR is two, so "\n\r" holds two
            // empty lines.
            if (aBytes[i] == '\r' && i + 1 < aBytes.size() && aBytes[i + 1] == '\n') {
                ++i;
            }
            start = ++i;
        } else {
            ++i;
        }
    }
    // A last line with no line end is kept, and a file ending in a line end gets no empty line
    // after it.
    if (start < aBytes.size()) {
        lines.push_back({aBytes.substr(start), static_cast<int64_t>(start)});
    }
    return lines;
}

std::vector<TLine> ReadAllLines(const std::string& aFileName, std::size_t aBufferSize)
{
    TFileStream stream(aFileName, TFileStream::TMode::Read);
    TStreamSource source(stream);
    // The buffer size is passed on, so lines longer than it, and line ends cut across refills, are
    // both exercised.
    TLineReader reader(source, aBufferSize);
    std::vector<TLine> lines;
    std::string_view line;
    // The view is copied into a string at once, so the result does not depend on the view staying
    // valid.
    while (reader.ReadLine(line)) {
        lines.push_back({std::string(line), reader.LineStart()});
    }
    return lines;
}

} // namespace

TEST(LineReader, MatchesThePlainDefinitionOnRandomTextAtEveryBufferSize)
{
    TTempDir dir;
    std::mt19937 random(7);
    // NUL is taken as an ordinary byte, and CR and LF mix into every kind of line end.
    const char alphabet[] = {'a', 'b', '\r', '\n', '\0'};
    for (int round = 0; round < 200; ++round) {
        std::string bytes(random() % 64, 'a');
        for (char& c : bytes) {
            c = alphabet[random() % sizeof alphabet];
        }
        const std::string file = dir.File("lines.txt");
        WriteFile(file, bytes);
        const auto expected = ReferenceLines(bytes);
        // Sizes of 16, 17 and 19 are below most file lengths, so a CRLF often falls across a
        // refill.
        for (std::size_t bufferSize : {16u, 17u, 19u, 64u, 1024u}) {
            ASSERT_EQ(ReadAllLines(file, bufferSize), expected)
                << "round " << round << ", buffer " << bufferSize;
        }
    }
}

TEST(LineReader, ReadsALineLongerThanItsBuffer)
{
    TTempDir dir;
    const std::string longLine(100'000, 'G');
    WriteFile(dir.File("long.fa"), ">x\r\n" + longLine + "\r\n>y");
    const auto lines = ReadAllLines(dir.File("long.fa"), 64);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].Text, longLine);
    // The third line starts at 4 for ">x\r\n", plus 100000 for the long line, plus 2 for its CRLF.
    EXPECT_EQ(lines[2], (TLine{">y", 4 + 100'000 + 2}));
}

TEST(FileNames, ExtensionsAndFolders)
{
    EXPECT_EQ(ChangeFileExt("/data/reads.fa", ".kvidx"), "/data/reads.kvidx");
    // Only the last extension is replaced: ".gz" goes and ".fastq" stays.
    EXPECT_EQ(ChangeFileExt("/data/reads.fastq.gz", ".kvidx"), "/data/reads.fastq.kvidx");
    // A dot in a folder name is no extension, so the new one is appended.
    EXPECT_EQ(ChangeFileExt("/data.v2/reads", ".kvidx"), "/data.v2/reads.kvidx");
    EXPECT_EQ(ChangeFileExt("reads", ".kvidx"), "reads.kvidx");
    EXPECT_EQ(ExtractFileName("/data/reads.fa"), "reads.fa");
    EXPECT_EQ(ExtractFileName("reads.fa"), "reads.fa");
    // The path keeps its trailing slash, and a bare name has an empty path.
    EXPECT_EQ(ExtractFilePath("/data/reads.fa"), "/data/");
    EXPECT_EQ(ExtractFilePath("reads.fa"), "");
}

TEST(FileSize, ReportsBytesOrMinusOne)
{
    TTempDir dir;
    WriteFile(dir.File("five"), "12345");
    EXPECT_EQ(GetFileSize(dir.File("five")), 5);
    EXPECT_EQ(GetFileSize(dir.File("missing")), -1);
    EXPECT_TRUE(FileExists(dir.File("five")));
    EXPECT_FALSE(FileExists(dir.File("missing")));
    // FileExists is false for a folder even though it exists.
    EXPECT_FALSE(FileExists(dir.Path())) << "a folder is no file";
}

TEST(AtomicFile, AppearsOnlyWhenCommitted)
{
    TTempDir dir;
    const std::string target = dir.File("out.txt");
    WriteFile(target, "old");
    {
        TAtomicFile file(target);
        file.Stream().Write("new", 3);
        // Until the commit the target keeps its old content.
        EXPECT_EQ(ReadFile(target), "old");
    }
    EXPECT_EQ(ReadFile(target), "old") << "an uncommitted file leaves the old one";
    // Leaving scope without Commit leaves no other file behind in the folder.
    EXPECT_EQ(ListFolder(dir.Path()), std::vector<std::string>{"out.txt"});
    {
        TAtomicFile file(target);
        file.Stream().Write("new", 3);
        file.Commit();
    }
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ListFolder(dir.Path()), std::vector<std::string>{"out.txt"});
}

TEST(AtomicFile, KeepsThePermissionsOfTheReplacedFile)
{
    TTempDir dir;
    const std::string target = dir.File("private.txt");
    WriteFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    TAtomicFile file(target);
    file.Stream().Write("new", 3);
    file.Commit();
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file-type bits, so only the 0600 of the replaced file is compared.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(FileStream, ErrorsNameTheFile)
{
    TTempDir dir;
    try {
        TFileStream stream(dir.File("missing.fa"), TFileStream::TMode::Read);
        FAIL() << "opened a missing file";
    } catch (const TFileError& e) {
        // The message starts with the file name, so the failing file can be told from the error
        // alone.
        EXPECT_NE(std::string(e.what()).find("missing.fa: cannot open"), std::string::npos)
            << e.what();
    }
    WriteFile(dir.File("short"), "ab");
    TFileStream stream(dir.File("short"), TFileStream::TMode::Read);
    char buffer[4];
    // A read past the end throws instead of returning fewer bytes.
    EXPECT_THROW(stream.ReadExactly(buffer, 4), TFileError);
}
