/*
 * Tests the update installer in three layers: the pure text helpers (release note, download size,
 * step text, progress), the pure path rules that confine each manifest entry to the application or
 * data folder, and real transfers against the shared local HTTPS server. Server-backed tests use
 * TUpdateServerTest, so each test's server files sit under its own lower-cased URL prefix and its
 * files under its own temporary app and docs folders. Download fetches one URL into one file, and
 * InstallFiles runs it for each manifest entry, reporting how many were installed, their summed
 * size and whether a restart is needed. The last test feeds the update check's results straight
 * into the install.
 */
#include "KV_UpdateFixture.h"
#include "update/KV_UpdateInstall.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Each byte goes through unsigned char so std::toupper never receives a negative value; the result
// checks that sha256 comparison ignores hex case.
std::string UpperCase(std::string aText)
{
    for (char& c : aText) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return aText;
}

} // namespace

TEST(UpdateTexts, ReleaseNoteHasLineBreaksForEveryMarkerOrTheDefaultOffer)
{
    // Every case mix of the marker becomes CRLF, so the marker is matched without regard to case.
    EXPECT_EQ(ReleaseNoteText("One[br]Two[BR]Three[Br]Four[bR]"),
              "One\r\nTwo\r\nThree\r\nFour\r\n");
    // Only the exact four-character marker counts: a space inside it or a missing closing bracket
    // leaves the text untouched.
    EXPECT_EQ(ReleaseNoteText("[b r] [br"), "[b r] [br");
    // An empty note yields the default two-line offer rather than an empty string.
    EXPECT_EQ(ReleaseNoteText(""),
              "An updated version of this software is available.\r\nDo you want to install it?");
}

TEST(UpdateTexts, DownloadSizeInKbUpTo100000BytesAndInMbAbove)
{
    // 100,000 bytes is the last kb value (100.0 kb), and one byte more gives 0.1 Mb, so kb means
    // 1,000 and Mb 1,000,000 bytes; 1,449 bytes shows as 1,4 kb, and 3,500,000,000 bytes checks a
    // size beyond 32 bits.
    const struct
    {
        int64_t Bytes;
        const char* Separator;
        const char* Expected;
    } cases[] = {
        {100'000, ".", "Download size: 100.0 kb"},
        {100'001, ".", "Download size: 0.1 Mb"},
        {2'500'000, ".", "Download size: 2.5 Mb"},
        {2'500'000, ",", "Download size: 2,5 Mb"},
        {0, ".", "Download size: 0.0 kb"},
        {1'449, ",", "Download size: 1,4 kb"},
        {3'500'000'000, ".", "Download size: 3500.0 Mb"},
    };
    for (const auto& c : cases) {
        // The byte count tags any failing case.
        EXPECT_EQ(DownloadSizeText(c.Bytes, c.Separator), c.Expected) << c.Bytes;
    }
}

TEST(UpdateTexts, StepTextAndProgressPercent)
{
    EXPECT_EQ(DownloadingStepText(2, 3, "bin/tool.dll"),
              "Downloading - File 2 of 3:\r\nbin/tool.dll");
    // Arguments are total then done: 1 of 8 is 12.5 and 3 of 8 is 37.5, and each half goes to the
    // even neighbour.
    EXPECT_EQ(ProgressPercent(8, 1), 12) << "12.5: ties to even";
    EXPECT_EQ(ProgressPercent(8, 3), 38) << "37.5: ties to even";
    // 2 of 3 is 66.67, rounded to 67.
    EXPECT_EQ(ProgressPercent(3, 2), 67);
    EXPECT_EQ(ProgressPercent(200, 200), 100);
    // A zero or negative total yields -1 instead of dividing by it.
    EXPECT_EQ(ProgressPercent(0, 5), -1);
    EXPECT_EQ(ProgressPercent(-1, 5), -1);
}

TEST(UpdateTexts, BackupNameOfTheExecutable)
{
    // With the flag set the extension is swapped for .bak; without it .bak is appended to the
    // whole name.
    EXPECT_EQ(BackupExeName("C:\\App\\Varnelle.exe", true), "C:\\App\\Varnelle.bak");
    EXPECT_EQ(BackupExeName("/opt/varnelle/varnelle", false), "/opt/varnelle/varnelle.bak");
}

// Only the last component of the entry name is kept, yet any ".." in the name rejects it; the
// folder placeholder matches in any case, accepts a trailing separator and backslashes, and "."
// and ".." inside the folder part are resolved before the result must still lie inside the chosen
// folder.
TEST(UpdateDestination, StaysInsideTheApplicationAndDataFolders)
{
    TTempDir temp;
    const std::string app = temp.Path() + "/app";
    const std::string data = temp.Path() + "/docs/Kelvora/varnelle";
    fs::create_directories(app);
    fs::create_directories(temp.Path() + "/outside");
    // A link inside the application folder that leads outside it, so a destination through it is
    // rejected even though its text looks inside.
    fs::create_symlink(temp.Path() + "/outside", app + "/link");
    const struct
    {
        const char* Name;
        const char* DestDir;
        std::string Expected; // empty: skipped
    } cases[] = {
        {"sub/tool.dll", "[applicationpath]", app + "/tool.dll"},
        {"tool.dll", "[ApplicationPath]/", app + "/tool.dll"},
        {"sub\\tool.dll", "[APPLICATIONPATH]\\plugins\\", app + "/plugins/tool.dll"},
        {"readme.txt", "[applicationdatapath]", data + "/readme.txt"},
        {"readme.txt", "[applicationdatapath]/a/./b/../c", data + "/a/c/readme.txt"},
        {"../tool.dll", "[applicationpath]", ""},
        {"sub/../../tool.dll", "[applicationpath]", ""},
        {"..", "[applicationpath]", ""},
        {"sub/", "[applicationpath]", ""},
        {"/etc/passwd", "[applicationpath]", ""},
        {"C:/x.dll", "[applicationpath]", ""},
        {"x", "/etc", ""},
        {"x", "[applicationpath]/../outside", ""},
        {"x", "[applicationpath]/link", ""},
        {"x", "[applicationpath]2", ""},
        {"x", "relative/folder", ""},
        {"x", "", ""},
    };
    for (const auto& c : cases) {
        TFileRecord entry;
        entry.filename = c.Name;
        entry.destdir = c.DestDir;
        EXPECT_EQ(DestinationFileName(entry, app, data), c.Expected)
            << c.Name << " into " << c.DestDir;
    }
    // Fields are name, folder, size and sha256.
    TFileRecord entry{"x", "[applicationdatapath]", 0, {}};
    // With an empty data path, entries for the data folder are rejected.
    EXPECT_EQ(DestinationFileName(entry, app, ""), "") << "no data folder, nothing goes there";
}

TEST(UpdateExecutable, ReplacedWithABackupOrPutBackWhenTheNewFileCannotTakeItsPlace)
{
    TTempDir temp;
    const std::string exe = temp.File("varnelle");
    WriteFile(exe, "old");
    WriteFile(temp.File("varnelle.bak"), "older");
    // A missing new file returns false and keeps the executable's content, and the older
    // varnelle.bak is no longer there afterwards.
    EXPECT_FALSE(ReplaceExecutable(temp.File("vanished"), exe));
    EXPECT_EQ(ReadFile(exe), "old");
    EXPECT_EQ(ListFolder(temp.Path()), std::vector<std::string>{"varnelle"});

    WriteFile(temp.File("new"), "new");
    // On success the old content moves to varnelle.bak and the new file takes the executable's
    // name, so the source file "new" disappears.
    EXPECT_TRUE(ReplaceExecutable(temp.File("new"), exe));
    EXPECT_EQ(ReadFile(exe), "new");
    EXPECT_EQ(ReadFile(temp.File("varnelle.bak")), "old");
    EXPECT_EQ(ListFolder(temp.Path()), (std::vector<std::string>{"varnelle", "varnelle.bak"}));
}

using UpdateDownload = TUpdateServerTest;

// A file is replaced only when the body is complete, matches the length announced by HEAD and, if
// given, the sha256 in either case; a malformed hash fails rather than being ignored, and a
// redirect is followed.
TEST_F(UpdateDownload, ReplacesTheFileOnlyWithACompleteTransfer)
{
    const std::string content = "new content of the file";
    const struct
    {
        const char* Name;
        const char* Rule;
        std::string Sha256;
        bool Replaced;
    } cases[] = {
        {"complete", "", "", true},
        {"matching sha256 in upper case", "", UpperCase(Sha256Hex(content)), true},
        {"matching sha256", "", Sha256Hex(content), true},
        {"wrong sha256", "", Sha256Hex("other"), false},
        {"malformed sha256", "", "xyz", false},
        {"served short", R"({"truncate": 10})", "", false},
        {"error status with a full body", R"({"get_status": 500})", "", false},
        {"HEAD announces another length", R"({"head_length": 5})", "", false},
        {"HEAD announces nothing", R"({"head_length": 0})", "", false},
        {"not found", R"({"status": 404})", "", false},
        {"redirected", R"({"redirect": "/elsewhere"})", "", true},
    };
    Put("/elsewhere", content);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string path = "/files/f" + std::to_string(i) + ".txt";
        // The redirect target must carry this test's prefix because the server sees whole paths.
        if (std::string(c.Rule).find("redirect") != std::string::npos) {
            Rule(path, std::string(R"({"redirect": ")") + fPrefix + "/elsewhere\"}");
        } else {
            Put(path, content);
            Rule(path, c.Rule);
        }
        // A folder per case lets the listing prove that no temporary file is left behind.
        const std::string folder = AppPath() + "/d" + std::to_string(i);
        fs::create_directories(folder);
        WriteFile(folder + "/f.txt", "old");
        EXPECT_EQ(Download(URL(path), folder + "/f.txt", c.Sha256), c.Replaced) << c.Name;
        EXPECT_EQ(ReadFile(folder + "/f.txt"), c.Replaced ? content : "old") << c.Name;
        EXPECT_EQ(ListFolder(folder), std::vector<std::string>{"f.txt"})
            << c.Name << ": no temporary file is left";
    }
}

TEST_F(UpdateDownload, CreatesFoldersKeepsPermissionsAndEncodesNames)
{
    Put("/files/a b_c.txt", "spaced");
    Put("/files/tool", "#!/bin/sh\n");
    const std::string deep = DataPath() + "/x/y/a b_c.txt";
    std::vector<std::pair<int64_t, int64_t>> progress;
    // The callback receives the announced length and the bytes read so far; missing folders x/y
    // are created on the way.
    EXPECT_TRUE(Download(URL("/files/a b_c.txt"), deep, {}, [&](int64_t aLength, int64_t aRead) {
        progress.emplace_back(aLength, aRead);
    }));
    EXPECT_EQ(ReadFile(deep), "spaced");
    ASSERT_FALSE(progress.empty());
    // The last report has 6 of 6 bytes, the full length of "spaced".
    EXPECT_EQ(progress.back(), std::make_pair(int64_t{6}, int64_t{6}));
    const auto requests = Requests();
    // The server logs the path with its space, proving the name reached it intact.
    EXPECT_NE(std::find(requests.begin(), requests.end(), "GET " + ServerPath("/files/a b_c.txt")),
              requests.end());

    WriteFile(AppPath() + "/tool", "old");
    ::chmod((AppPath() + "/tool").c_str(), 0750);
    EXPECT_TRUE(Download(URL("/files/tool"), AppPath() + "/tool"));
    struct stat info
    {
    };
    ASSERT_EQ(::stat((AppPath() + "/tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);

    // A failed transfer must not even create the destination's folders.
    EXPECT_FALSE(Download(URL("/files/missing"), DataPath() + "/never/file.txt"));
    EXPECT_FALSE(fs::exists(DataPath() + "/never")) << "nothing touched for a missing file";
}

using UpdateInstall = TUpdateServerTest;

namespace {

// Each entry gets size 10 and no sha256, so summed sizes are easy to check.
TFileRecordArray Entries(std::initializer_list<std::pair<const char*, const char*>> aNameAndDir)
{
    TFileRecordArray entries;
    for (const auto& [name, dir] : aNameAndDir) {
        entries.push_back({name, dir, 10, {}});
    }
    return entries;
}

} // namespace

TEST_F(UpdateInstall, ReplacesFilesAndTheExecutableKeepingItsBackup)
{
    const std::string newExe = "new program " + MakeVersionInfo("Varnelle", "1.2.0.0");
    Put("/files/Varnelle", newExe);
    Put("/files/lib/tool.so", "tool 2");
    Put("/files/readme.txt", "read me");
    WriteFile(AppPath() + "/tool.so", "tool 1");
    // A backup already present must be overwritten by the current executable.
    WriteFile(BackupExeName(ExeName()), "an older backup");
    ::chmod(ExeName().c_str(), 0755);
    const TFileRecordArray entries = Entries({{"lib/tool.so", "[applicationpath]"},
                                              {"Varnelle", "[APPLICATIONPATH]"},
                                              {"readme.txt", "[applicationdatapath]"}});
    std::vector<std::string> steps;
    TInstallEvents events;
    events.OnFile = [&](size_t aIndex, size_t aCount, const TFileRecord& aEntry) {
        steps.push_back(DownloadingStepText(aIndex, aCount, aEntry.filename));
    };
    const std::string oldExe = ReadFile(ExeName());
    const TInstallResult result =
        InstallFiles(entries, URL("/files"), AppPath(), DataPath(), ExeName(), events);
    EXPECT_TRUE(result.ReStart);
    EXPECT_EQ(result.Installed, 3u);
    // Three entries of size 10 each give 30.
    EXPECT_EQ(result.RemoteAlreadyDownloadedSize, 30);
    EXPECT_EQ(ReadFile(AppPath() + "/tool.so"), "tool 2");
    EXPECT_EQ(ReadFile(DataPath() + "/readme.txt"), "read me");
    EXPECT_EQ(ReadFile(ExeName()), newExe);
    EXPECT_EQ(ReadFile(AppPath() + "/varnelle.bak"), oldExe) << "the older backup is replaced";
    struct stat info
    {
    };
    ASSERT_EQ(::stat(ExeName().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u) << "the new executable can run";
    std::string internalName;
    std::string fileVersion;
    EXPECT_TRUE(GetLocalFileInfo(internalName, fileVersion, ExeName()));
    EXPECT_EQ(fileVersion, "1.2.0.0");
    // The step index starts at 1 and follows the entry order.
    EXPECT_EQ(steps, (std::vector<std::string>{"Downloading - File 1 of 3:\r\nlib/tool.so",
                                               "Downloading - File 2 of 3:\r\nVarnelle",
                                               "Downloading - File 3 of 3:\r\nreadme.txt"}));
    EXPECT_EQ(ListFolder(AppPath()),
              (std::vector<std::string>{"tool.so", "varnelle", "varnelle.bak"}));
}

// When the executable's download fails in any way, nothing needs a restart, the executable and its
// folder stay as they were, and the remaining entries still install.
TEST_F(UpdateInstall, AFailedExecutableDownloadLeavesTheProgramAndNeedsNoRestart)
{
    const std::string newExe = "new program " + MakeVersionInfo("Varnelle", "1.2.0.0");
    const struct
    {
        const char* Name;
        const char* Rule;
        std::string Sha256;
    } cases[] = {
        {"served short", R"({"truncate": 5})", ""},
        {"wrong sha256", "", Sha256Hex("something else")},
        {"missing", R"({"status": 404})", ""},
    };
    Put("/files/varnelle", newExe);
    Put("/files/tool.so", "tool 2");
    for (const auto& c : cases) {
        Rule("/files/varnelle", c.Rule);
        const std::string oldExe = ReadFile(ExeName());
        TFileRecordArray entries =
            Entries({{"varnelle", "[applicationpath]"}, {"tool.so", "[applicationpath]"}});
        entries[0].sha256 = c.Sha256;
        const TInstallResult result =
            InstallFiles(entries, URL("/files"), AppPath(), DataPath(), ExeName());
        EXPECT_FALSE(result.ReStart) << c.Name;
        EXPECT_EQ(result.Installed, 1u) << c.Name << ": the other file still installs";
        EXPECT_EQ(ReadFile(ExeName()), oldExe) << c.Name;
        EXPECT_EQ(ListFolder(AppPath()), (std::vector<std::string>{"tool.so", "varnelle"}))
            << c.Name << ": no backup and no temporary file";
        // Removing the installed tool lets the next case's listing match again.
        fs::remove(AppPath() + "/tool.so");
    }
}

// Rejected entries are never fetched: the server log for this test stays empty.
TEST_F(UpdateInstall, SkipsEntriesOutsideTheAllowedFoldersWithoutFetchingThem)
{
    Put("/files/evil.sh", "evil");
    const TFileRecordArray entries = Entries({{"evil.sh", "[applicationpath]/../outside"},
                                              {"../evil.sh", "[applicationpath]"},
                                              {"evil.sh", "/tmp"}});
    const TInstallResult result =
        InstallFiles(entries, URL("/files"), AppPath(), DataPath(), ExeName());
    EXPECT_EQ(result.Installed, 0u);
    EXPECT_FALSE(result.ReStart);
    EXPECT_FALSE(fs::exists(Temp().Path() + "/outside"));
    EXPECT_TRUE(Requests().empty());
    // An empty list installs nothing.
    EXPECT_EQ(InstallFiles({}, URL("/files"), AppPath(), DataPath(), ExeName()).Installed, 0u);
}

TEST_F(UpdateInstall, CheckThenInstallEndToEnd)
{
    const std::string newExe = "new program " + MakeVersionInfo("Varnelle", "1.2.0.0");
    Put("/files/varnelle", newExe);
    // The file name's leading slash and the base URL's trailing slash must still join to the
    // served path.
    PutManifest(R"(<u><release version="1.2.0.0"/><baseurl path=")" + URL("/files/") +
                R"("/><file name="/varnelle" destdir="[applicationpath]" sha256=")" +
                Sha256Hex(newExe) + R"("/></u>)");
    TMyOwnThread check(nullptr);
    // Execute runs the check on this thread and fills the remote version, file list, base URL and
    // both local folders.
    check.Execute();
    std::string internalName;
    std::string localVersion;
    ASSERT_TRUE(GetLocalFileInfo(internalName, localVersion, ExeName()));
    ASSERT_TRUE(IsUpdateAvailable(check.RemoteVersion, localVersion));
    const TInstallResult result =
        InstallFiles(check.RemoteFile, check.RemoteBasePath, check.MyApplicationPath,
                     check.MyApplicationDataPath, ExeName());
    EXPECT_TRUE(result.ReStart);
    ASSERT_TRUE(GetLocalFileInfo(internalName, localVersion, ExeName()));
    EXPECT_EQ(localVersion, "1.2.0.0");
    EXPECT_FALSE(IsUpdateAvailable(check.RemoteVersion, localVersion)) << "offered no more";
}
