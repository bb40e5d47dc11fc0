/*
 * GoogleTest cases for the update check: path and URL helpers, version comparison, reading the
 * version block out of an executable, and manifest parsing against the local HTTPS test server.
 * Manifest, check-thread and signature tests use a server fixture whose helpers put files and
 * rules on that server. THandOverQueue stands in for a UI loop. It stores the procedures that the
 * check thread passes to its queue callback and runs them on the test thread, so tests can check
 * which thread runs the handler and what happens when the thread object is gone first.
 */
#include "KV_UpdateFixture.h"
#include "platform/KV_Platform.h"
#include "update/KV_UpdateCheck.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// Holds the out-parameters of ReadAndAnalyseXMLFile, so each test can compare one field at a time.
struct TManifestResult
{
    std::string RemoteVersion;
    std::string RemoteInfo;
    std::string RemoteBasePath;
    TFileRecordArray RemoteFile;
    int64_t RemoteDownloadSize = 0;
};

// A well-formed SHA-256 text: 64 times aDigit.
std::string Hash(char aDigit)
{
    // Only the form matters here: Hash('A') is 64 'A's, which the parser takes as a SHA-256 text
    // without relating it to any file.
    return std::string(64, aDigit);
}

TManifestResult Read(const std::string& aURL)
{
    // A fresh result, so fields the parser never sets stay empty or 0 for the checks of "nothing
    // collected".
    TManifestResult r;
    TMyOwnThread::ReadAndAnalyseXMLFile(aURL, r.RemoteVersion, r.RemoteInfo, r.RemoteBasePath,
                                        r.RemoteFile, r.RemoteDownloadSize);
    return r;
}

// Runs the procedures that the check thread hands over, on the test's thread, like a UI loop.
class THandOverQueue
{
public:
    TMyOwnThread::TQueueEvent Queue()
    {
        // Called from the check thread: it only stores the procedure under the lock and wakes
        // RunOne. It captures this, so the queue must outlive any thread that uses it.
        return [this](std::function<void()> aProc) {
            std::lock_guard lock(fMutex);
            fProcs.push_back(std::move(aProc));
            fChanged.notify_all();
        };
    }
    // Waits up to aTimeout for one hand-over and runs it; false when none came.
    bool RunOne(std::chrono::seconds aTimeout)
    {
        std::unique_lock lock(fMutex);
        // The predicate covers spurious wake-ups and procedures queued before the wait began.
        if (!fChanged.wait_for(lock, aTimeout, [this] { return !fProcs.empty(); })) {
            return false;
        }
        auto proc = std::move(fProcs.front());
        fProcs.erase(fProcs.begin());
        // Unlocked before running, so a procedure that queues another hand-over does not deadlock
        // on fMutex.
        lock.unlock();
        proc();
        return true;
    }
    size_t Pending()
    {
        std::lock_guard lock(fMutex);
        return fProcs.size();
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<std::function<void()>> fProcs;
};

} // namespace

TEST(UpdatePaths, SlashAndFolderHelpers)
{
    // Each input runs through all three helpers. "abc//" loses only one trailing slash; "\\x\" (as
    // text) loses one trailing and one leading backslash; the last part is what follows the final
    // slash or backslash, so a trailing separator gives "".
    const struct
    {
        std::string In, Terminal, Leading, LastPart;
    } cases[] = {
        {"abc//", "abc/", "abc//", ""},
        {"", "", "", ""},
        {"/bin/tool.dll", "/bin/tool.dll", "bin/tool.dll", "tool.dll"},
        {"\\\\x\\", "\\\\x", "\\x\\", ""},
        {"a/b\\c.txt", "a/b\\c.txt", "a/b\\c.txt", "c.txt"},
        {"c.txt", "c.txt", "c.txt", "c.txt"},
    };
    for (const auto& c : cases) {
        std::string terminal = c.In;
        RemoveTerminalSlash(terminal);
        EXPECT_EQ(terminal, c.Terminal) << c.In;
        EXPECT_EQ(RemoveLeadingSlash(c.In), c.Leading) << c.In;
        EXPECT_EQ(RemoveLeadingDirectories(c.In), c.LastPart) << c.In;
    }
}

TEST(UpdatePaths, UrlEncodeKeepsLettersDigitsDotSlashColonAndEncodesTheRest)
{
    // A space becomes %20, or + when the second argument is true.
    EXPECT_EQ(UrlEncode("/files/a b.zip", false), "/files/a%20b.zip");
    EXPECT_EQ(UrlEncode("/files/a b.zip", true), "/files/a+b.zip");
    // '_' and '-' are encoded too, so only letters, digits, '.', '/' and ':' pass unchanged.
    EXPECT_EQ(UrlEncode("a_b-c", false), "a%5Fb%2Dc");
    // A text that already has a %-escape is returned as it is, even with a raw space.
    EXPECT_EQ(UrlEncode("x%20y z", false), "x%20y z") << "taken as already encoded";
    EXPECT_EQ(UrlEncode("https://h.example:8443/Dir/f1.txt", false),
              "https://h.example:8443/Dir/f1.txt");
    EXPECT_EQ(UrlEncode("\xC3\xA9~\n", false), "%C3%A9%7E%0A") << "every byte of UTF-8 text";
}

TEST(UpdatePaths, UrlEncodePathLeavesSchemeHostAndPortAlone)
{
    // Unlike UrlEncode, '-' and '_' stay unchanged in the host and port, and only the path is
    // encoded.
    EXPECT_EQ(UrlEncodePath("https://up-date_1.example:8443/a b/c-d.zip"),
              "https://up-date_1.example:8443/a%20b/c%2Dd.zip");
    EXPECT_EQ(UrlEncodePath("https://host-a.example"), "https://host-a.example");
    EXPECT_EQ(UrlEncodePath("/a b"), "/a%20b");
}

TEST(UpdatePaths, ManifestURLIsTheLowerCaseExecutableNameUnderTheUpdateFolder)
{
    // The whole URL is lower-cased and http becomes https; a trailing slash or backslash on the
    // folder becomes a single '/'. The extension is stripped only when HaveExtension is true, so
    // "varnelle.bin" with false keeps ".bin".
    const struct
    {
        std::string XmlPath, File;
        bool HaveExtension;
        std::string Expected;
    } cases[] = {
        {"https://Up.Example/download/update", "Varnelle.exe", true,
         "https://up.example/download/update/varnelle.xml"},
        {"https://up.example/download/update/", "MyTool.EXE", true,
         "https://up.example/download/update/mytool.xml"},
        {"https://up.example/download/update\\", "Varnelle", false,
         "https://up.example/download/update/varnelle.xml"},
        {"http://up.example/download/update", "varnelle", false,
         "https://up.example/download/update/varnelle.xml"},
        {"https://up.example/download/update", "varnelle.bin", false,
         "https://up.example/download/update/varnelle.bin.xml"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManifestURL(c.XmlPath, c.File, c.HaveExtension), c.Expected) << c.File;
    }
}

TEST(UpdatePaths, FoldersOfTheExecutableAndItsData)
{
    // The injected environment fixes the paths under test; the data path is the documents folder
    // plus a fixed subfolder and the program name.
    TUpdateEnvironment environment;
    environment.ExeName = "/opt/varnelle/varnelle";
    environment.DocumentsPath = "/home/u/Dokumente";
    SetUpdateEnvironment(environment);
    EXPECT_EQ(ApplicationExeName(), "/opt/varnelle/varnelle");
    EXPECT_EQ(ApplicationPath(), "/opt/varnelle");
    EXPECT_EQ(ApplicationDataPath(), "/home/u/Dokumente/Kelvora/varnelle");
    // Restores the real environment, so the last check sees the running test binary.
    SetUpdateEnvironment(BuildUpdateEnvironment());
    EXPECT_EQ(ExeNameWithoutExtension("Varnelle.exe", true), "Varnelle");
    EXPECT_EQ(ExeNameWithoutExtension("varnelle", false), "varnelle");
    EXPECT_FALSE(ApplicationExeName().empty()) << "the running executable";
}

TEST(UpdateVersion, OfferedOnlyWhenTheRemoteVersionIsNumericallyNewer)
{
    // Components compare as numbers (1.10 > 1.9), missing ones count as zeros, and a pre-release
    // after '-' is older than its release. Dotted pre-release parts compare numerically, while
    // "rc10" against "rc9" compares bytes, where '1' < '9'. Text that is not a valid version on
    // either side, including a component too large for 64 bits, never offers an update.
    const struct
    {
        const char* Remote;
        const char* Local;
        bool Offered;
    } cases[] = {
        {"2.0.0.0", "1.9.9.9", true},
        {"1.10.0.0", "1.9.0.0", true},
        {"1.9.0.0", "1.10.0.0", false}, // a downgrade that byte order would offer
        {"1.0.10.0", "1.0.9.0", true},
        {"1.1.0.0", "1.1.0.0", false},
        {"1.2", "1.2.0.0", false},
        {"1.2.0.1", "1.2", true},
        {"1.1.0.0.1", "1.1.0.0", true},
        {"1.1.0.0", "1.1.0.0.1", false},
        {"01.1.0.0", "1.1.0.0", false},
        {"1.1.0.0-rc1", "1.1.0.0", false}, // a pre-release is older than its release
        {"1.1.0.0", "1.1.0.0-rc1", true},
        {"1.1.0.0-rc2", "1.1.0.0-rc1", true},
        {"1.1.0.0-rc10", "1.1.0.0-rc9", false}, // alphanumeric tags by bytes, as SemVer
        {"1.1.0.0-rc.10", "1.1.0.0-rc.9", true},
        {"1.1.0.0-rc.1", "1.1.0.0-rc.1", false},
        {"1.2.0.0-rc1", "1.1.0.0", true},
        {"99999999999999999999.0", "1.0", false}, // beyond 64 bits: not a version
        {"", "1.1.0.0", false},
        {"1.1.0.0a", "1.1.0.0", false},
        {"1..2", "1.0", false},
        {"1.2-", "1.0", false},
        {"\xC3\xA9", "z", false},
        {"2.0", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsUpdateAvailable(c.Remote, c.Local), c.Offered) << c.Remote << " vs " << c.Local;
    }
}

TEST(LocalFileInfo, ReadsTheVersionBuiltIntoTheRunningProgram)
{
    std::string internalName;
    std::string fileVersion;
    // /proc/self/exe is the test binary itself, which must carry the version block.
    ASSERT_TRUE(GetLocalFileInfo(internalName, fileVersion, "/proc/self/exe"));
    EXPECT_EQ(internalName, "Varnelle");
    EXPECT_EQ(fileVersion, ProductVersion());
}

TEST(LocalFileInfo, FindsAndTrimsTheBlockAnywhereAndRejectsFilesWithout)
{
    TTempDir temp;
    // 1 << 20 is 1,048,576 bytes: the second case starts the block 7 bytes before that boundary;
    // the third puts it after a full chunk of filler.
    const std::string junk(1 << 20, 'x');
    const struct
    {
        std::string Content;
        bool Found;
        const char* InternalName;
        const char* FileVersion;
    } cases[] = {
        {"ELF" + MakeVersionInfo(" Tool\t", "  2.0.0.1 \r\n") + "tail", true, "Tool", "2.0.0.1"},
        // the block straddles the reader's 1 MiB chunks
        {junk.substr(0, (1 << 20) - 7) + MakeVersionInfo("A", "3.0") + junk, true, "A", "3.0"},
        {junk + junk.substr(0, 100) + MakeVersionInfo("B", "4.0"), true, "B", "4.0"},
        {"no version information here", false, "", ""},
        {MakeVersionInfo("Tool", "   "), false, "", ""},
        // a cut-off block does not count
        {MakeVersionInfo("Tool", "1.0").substr(0, 30), false, "", ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string file = temp.File("exe" + std::to_string(i));
        WriteFile(file, cases[i].Content);
        // Preset to "stale" to show that a failed search clears both outputs.
        std::string internalName = "stale";
        std::string fileVersion = "stale";
        EXPECT_EQ(GetLocalFileInfo(internalName, fileVersion, file), cases[i].Found) << i;
        EXPECT_EQ(internalName, cases[i].InternalName) << i;
        EXPECT_EQ(fileVersion, cases[i].FileVersion) << i;
    }
    std::string internalName;
    std::string fileVersion;
    EXPECT_FALSE(GetLocalFileInfo(internalName, fileVersion, temp.File("missing")));
}

using ManifestWalk = TUpdateServerTest;

TEST_F(ManifestWalk, CollectsReleaseBaseUrlAndFilesAtAnyDepthInAnyElementCase)
{
    // Sizes come from the server's files: 10 + 3 + 5000 = 5013 for the download size.
    Put("/files/varnelle", "0123456789");
    Put("/files/bin/tool.dll", "abc");
    Put("/files/readme.txt", std::string(5000, 'r'));
    // Element names match in any letter case, but the "Name" attribute does not, so that file is
    // skipped. Leading '/' and '\' are stripped from names, and a missing destdir defaults to the
    // application data path.
    PutManifest(R"(<?xml version="1.0" encoding="UTF-8"?>
<Update>
  <RELEASE version="1.0.0.0" info="old"/>
  <group>
    <Release version="1.2.0.0" info="New[br]things"/>
    <BaseURL path=")" +
                URL("/files/") + R"("/>
    <files>
      <FILE name="/varnelle" destdir="[applicationpath]" sha256=")" +
                Hash('A') + R"("/>
      <File name="\bin/tool.dll" sha256=")" +
                Hash('b') + R"("/>
      <file Name="ignored.txt"/>
      <file name="" destdir="x"><file name="readme.txt" destdir="" sha256=")" +
                Hash('c') + R"("/></file>
    </files>
  </group>
</Update>)");
    const TManifestResult r = Read(URL("/download/update/varnelle.xml"));
    EXPECT_EQ(r.RemoteVersion, "1.2.0.0") << "a later release overwrites an earlier one";
    EXPECT_EQ(r.RemoteInfo, "New[br]things");
    // The trailing '/' of the base URL is dropped.
    EXPECT_EQ(r.RemoteBasePath, URL("/files"));
    ASSERT_EQ(r.RemoteFile.size(), 3u);
    EXPECT_EQ(r.RemoteFile[0].filename, "varnelle");
    EXPECT_EQ(r.RemoteFile[0].destdir, "[applicationpath]");
    EXPECT_EQ(r.RemoteFile[0].size, 10);
    EXPECT_EQ(r.RemoteFile[0].sha256, Hash('A'));
    EXPECT_EQ(r.RemoteFile[1].filename, "bin/tool.dll");
    EXPECT_EQ(r.RemoteFile[1].destdir, "[applicationdatapath]");
    EXPECT_EQ(r.RemoteFile[1].size, 3);
    EXPECT_EQ(r.RemoteFile[1].sha256, Hash('b'));
    EXPECT_EQ(r.RemoteFile[2].filename, "readme.txt") << "children of a nameless file element";
    EXPECT_EQ(r.RemoteFile[2].destdir, "") << "present but empty is not absent";
    EXPECT_EQ(r.RemoteFile[2].size, 5000);
    EXPECT_EQ(r.RemoteDownloadSize, 5013);
}

TEST_F(ManifestWalk, BaseUrlAfterTheFilesLeavesTheirSizesAtZero)
{
    Put("/files/a.txt", "aaaa");
    // The first file comes before any base URL, so its size cannot be asked for and stays 0. The
    // base path ends in a backslash, which is stripped like a slash.
    PutManifest(R"(<u><file name="a.txt" sha256=")" + Hash('a') +
                R"("/><release version="9"/><baseurl path=")" + URL("/files") +
                R"(\"/><file name="a.txt" sha256=")" + Hash('a') + R"("/></u>)");
    const TManifestResult r = Read(URL("/download/update/varnelle.xml"));
    EXPECT_EQ(r.RemoteBasePath, URL("/files"));
    ASSERT_EQ(r.RemoteFile.size(), 2u);
    EXPECT_EQ(r.RemoteFile[0].size, 0);
    EXPECT_EQ(r.RemoteFile[1].size, 4);
    EXPECT_EQ(r.RemoteDownloadSize, 4);
}

TEST_F(ManifestWalk, MissingAttributesGiveTheirDefaults)
{
    // Empty elements leave every default, and a file without a name is not recorded.
    PutManifest("<u><release/><baseurl/><file/></u>");
    const TManifestResult r = Read(URL("/download/update/varnelle.xml"));
    EXPECT_EQ(r.RemoteVersion, "");
    EXPECT_EQ(r.RemoteInfo, "");
    EXPECT_EQ(r.RemoteBasePath, "");
    EXPECT_TRUE(r.RemoteFile.empty());
}

TEST_F(ManifestWalk, BrokenOrMissingManifestsCollectNothing)
{
    const struct
    {
        const char* Name;
        const char* Content;
        const char* Rule;
    } cases[] = {
        {"malformed", R"(<u><release version="2.0"><file name="a"></u>)", ""},
        {"not found", nullptr, ""},
        {"server error", R"(<u><release version="2.0"/></u>)", R"({"status": 500})"},
        {"truncated", R"(<u><release version="2.0"/></u>)", R"({"truncate": 20})"},
    };
    for (const auto& c : cases) {
        const std::string path = std::string("/download/update/") + c.Name + ".xml";
        if (c.Content) {
            Put(path, c.Content);
        }
        Rule(path, c.Rule);
        const TManifestResult r = Read(URL(path));
        EXPECT_EQ(r.RemoteVersion, "") << c.Name;
        EXPECT_TRUE(r.RemoteFile.empty()) << c.Name;
    }
}

TEST_F(ManifestWalk, OffersNothingUnlessEveryFileHasItsSha256AndAPlausibleSize)
{
    // One bad file drops the whole offer, the release version included.
    Put("/files/a.txt", "aaaa");
    Put("/files/b.txt", "bbbb");
    const std::string good = Sha256Hex("aaaa");
    const struct
    {
        const char* Name;
        std::string Attributes; // of the second file
        const char* Rule;       // for the second file
        bool Offered;
    } cases[] = {
        {"every file hashed", R"(sha256=")" + Sha256Hex("bbbb") + R"(")", "", true},
        {"one file without sha256", "", "", false},
        {"a sha256 that is not 64 hex digits", R"(sha256="abc")", "", false},
        {"a sha256 with a stray letter", R"(sha256=")" + good.substr(1) + R"(g")", "", false},
        {"a huge announced size", R"(sha256=")" + Sha256Hex("bbbb") + R"(")",
         R"({"head_length": 1099511627776})", false},
    };
    for (const auto& c : cases) {
        // Cases with an empty rule clear the previous case's rule.
        Rule("/files/b.txt", c.Rule);
        PutManifest(R"(<u><release version="2.0"/><baseurl path=")" + URL("/files") +
                    R"("/><file name="a.txt" sha256=")" + good + R"("/><file name="b.txt" )" +
                    c.Attributes + "/></u>");
        const TManifestResult r = Read(URL("/download/update/varnelle.xml"));
        EXPECT_EQ(r.RemoteVersion, c.Offered ? "2.0" : "") << c.Name;
        EXPECT_EQ(r.RemoteFile.size(), c.Offered ? 2u : 0u) << c.Name;
    }
}

TEST_F(ManifestWalk, NeverLoadsExternalEntitiesOrDtds)
{
    WriteFile(Temp().File("secret.txt"), "SECRET");
    // A SYSTEM entity that points at a local file must not be expanded into the version.
    PutManifest(R"(<?xml version="1.0"?>
<!DOCTYPE u [<!ENTITY x SYSTEM "file://)" +
                Temp().File("secret.txt") + R"(">]>
<u><release version="2.0&x;" info="a &amp; b"/></u>)");
    const TManifestResult r = Read(URL("/download/update/varnelle.xml"));
    EXPECT_EQ(r.RemoteVersion.find("SECRET"), std::string::npos) << r.RemoteVersion;
    EXPECT_EQ(r.RemoteInfo, "a & b") << "XML's own entities still work";
}

using UpdateCheck = TUpdateServerTest;

TEST_F(UpdateCheck, FindsTheOfferAndHandsItOverOnTheOwnersThread)
{
    Put("/files/varnelle", "new program");
    // The file text "new program" is 11 bytes, the download size checked below.
    PutManifest(R"(<u><release version="1.2.0.0" info="Faster"/><baseurl path=")" + URL("/files") +
                R"("/><file name="varnelle" destdir="[applicationpath]" sha256=")" +
                Sha256Hex("new program") + R"("/></u>)");
    THandOverQueue queue;
    TMyOwnThread thread(queue.Queue());
    std::thread::id handlerThread;
    std::string version;
    thread.SetOnTerminate([&](TMyOwnThread& aSender) {
        handlerThread = std::this_thread::get_id();
        version = aSender.RemoteVersion;
    });
    thread.Start();
    // The handler runs only here, via RunOne on the test thread, which the thread-id check below
    // relies on.
    ASSERT_TRUE(queue.RunOne(std::chrono::seconds(120)));
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    EXPECT_EQ(version, "1.2.0.0");
    EXPECT_EQ(thread.MyApplicationPath, AppPath());
    EXPECT_EQ(thread.MyApplicationDataPath, DataPath());
    EXPECT_EQ(thread.ApplicationFile, "varnelle");
    EXPECT_EQ(thread.RemoteInfo, "Faster");
    ASSERT_EQ(thread.RemoteFile.size(), 1u);
    EXPECT_EQ(thread.RemoteDownloadSize, 11);
    EXPECT_FALSE(std::filesystem::exists(Temp().Path() + "/docs/Kelvora"))
        << "the data folder and its parent are made only when a file goes there";
    const auto requests = Requests();
    ASSERT_FALSE(requests.empty());
    // The manifest is first asked for with HEAD.
    EXPECT_EQ(requests.front(), "HEAD " + ServerPath("/download/update/varnelle.xml"));
}

TEST_F(UpdateCheck, EndsSilentlyWithoutServerOrManifest)
{
    const struct
    {
        const char* Name;
        std::string XmlPath;
    } cases[] = {
        {"no server", "https://127.0.0.1:" + std::to_string(Server().ClosedPort()) + "/d"},
        {"no manifest", URL("/nothing")},
        {"empty manifest", URL("/empty")},
        {"404 with a manifest as page", URL("/gone")},
    };
    Put("/empty/varnelle.xml", "");
    Put("/gone/varnelle.xml", R"(<u><release version="2.0"/></u>)");
    // A 404 whose body happens to be a valid manifest must not be parsed.
    Rule("/gone/varnelle.xml", R"({"status": 404})");
    for (const auto& c : cases) {
        TUpdateEnvironment environment = UpdateEnvironment();
        environment.UpdateXMLPath = c.XmlPath;
        SetUpdateEnvironment(environment);
        THandOverQueue queue;
        TMyOwnThread thread(queue.Queue());
        bool ended = false;
        thread.SetOnTerminate([&](TMyOwnThread&) { ended = true; });
        thread.Start();
        // Even a failed check hands over once, so the handler still runs.
        ASSERT_TRUE(queue.RunOne(std::chrono::seconds(120))) << c.Name;
        EXPECT_TRUE(ended) << c.Name;
        EXPECT_EQ(thread.RemoteVersion, "") << c.Name;
        EXPECT_TRUE(thread.RemoteFile.empty()) << c.Name;
    }
}

TEST_F(UpdateCheck, AnUntrustedCertificateIsNeverAccepted)
{
    PutManifest(R"(<u><release version="2.0"/></u>)");
    TUpdateEnvironment environment = UpdateEnvironment();
    // Without the test certificate the self-signed server cannot be trusted. Execute runs the
    // check on the test thread, with no queue.
    environment.CAFile.clear();
    SetUpdateEnvironment(environment);
    TMyOwnThread thread(nullptr);
    thread.Execute();
    EXPECT_EQ(thread.RemoteVersion, "");
}

TEST_F(UpdateCheck, DroppingARunningCheckStopsItWithoutAHandOver)
{
    PutManifest(R"(<u><release version="2.0"/></u>)");
    // The server holds this manifest back for 60 s, far longer than the thread is kept alive.
    Rule("/download/update/varnelle.xml", R"({"delay": 60})");
    THandOverQueue queue;
    const auto started = std::chrono::steady_clock::now();
    {
        // Destroyed after 300 ms at the end of the block, which must abandon the running transfer.
        TMyOwnThread thread(queue.Queue());
        thread.SetOnTerminate([](TMyOwnThread&) { ADD_FAILURE() << "handler after a stop"; });
        thread.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Far below the server's delay: the transfer was abandoned, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(queue.Pending(), 0u);
}

TEST_F(UpdateCheck, AHandOverQueuedForADroppedThreadDoesNothing)
{
    PutManifest(R"(<u><release version="2.0"/></u>)");
    std::function<void()> queued;
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    {
        // Keeps the procedure instead of running it, so it can be called after the thread is
        // destroyed.
        TMyOwnThread thread([&](std::function<void()> aProc) {
            std::lock_guard lock(mutex);
            queued = std::move(aProc);
            done.notify_all();
        });
        thread.SetOnTerminate([&](TMyOwnThread&) { called = true; });
        thread.Start();
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(120), [&] { return bool(queued); }));
    }
    // Runs the stored hand-over after its thread object is gone; the handler must not be called.
    queued();
    EXPECT_FALSE(called);
}

using SignedManifest = TUpdateServerTest;

TEST_F(SignedManifest, IsOfferedOnlyWithAValidSignatureAHashForEveryFileAndNoExpiry)
{
    const TTestSigningKey key = MakeTestSigningKey();
    const TTestSigningKey otherKey = MakeTestSigningKey();
    Put("/files/varnelle", "new");
    // With a public key set, the manifest needs a signature at its URL plus ".sig", given as 64
    // raw bytes or as Base64 text with a trailing newline. A hash for every file and a well-formed
    // future expiry date or date-time are also required.
    const auto manifest = [this](const std::string& aRelease, const std::string& aFile) {
        return "<u>" + aRelease + R"(<baseurl path=")" + URL("/files") + R"("/>)" + aFile + "</u>";
    };
    const std::string hashedFile =
        R"(<file name="varnelle" sha256=")" + Sha256Hex("new") + R"("/>)";
    const std::string release = R"(<release version="2.0" expires="2999-12-31"/>)";
    const std::string hashed = manifest(release, hashedFile);
    const std::string unhashed = manifest(release, R"(<file name="varnelle"/>)");
    const std::string signature = SignForTest(key, hashed);
    // A replayed manifest: validly signed once, expired now.
    const std::string expired =
        manifest(R"(<release version="2.0" expires="2020-01-31T12:00:00Z"/>)", hashedFile);
    const std::string noExpiry = manifest(R"(<release version="2.0"/>)", hashedFile);
    const std::string badExpiry =
        manifest(R"(<release version="2.0" expires="31.12.2999"/>)", hashedFile);
    const std::string timedExpiry =
        manifest(R"(<release version="2.0" expires="2999-12-31T23:00:00Z"/>)", hashedFile);
    const struct
    {
        const char* Name;
        std::string Manifest;
        std::string Signature; // empty: none on the server
        bool Offered;
    } cases[] = {
        {"signed", hashed, signature, true},
        {"signature as base64 text", hashed, Base64ForTest(signature) + "\n", true},
        {"unsigned", hashed, "", false},
        {"signed by another key", hashed, SignForTest(otherKey, hashed), false},
        {"manifest changed after signing", hashed + " ", signature, false},
        {"signature cut short", hashed, signature.substr(0, 63), false},
        {"signed without hashes", unhashed, SignForTest(key, unhashed), false},
        {"signed with an expiry time", timedExpiry, SignForTest(key, timedExpiry), true},
        {"signed but expired (a replay)", expired, SignForTest(key, expired), false},
        {"signed without expiry", noExpiry, SignForTest(key, noExpiry), false},
        {"signed with a malformed expiry", badExpiry, SignForTest(key, badExpiry), false},
    };
    TUpdateEnvironment environment = UpdateEnvironment();
    environment.PublicKey = key.PublicKeyHex;
    SetUpdateEnvironment(environment);
    for (const auto& c : cases) {
        PutManifest(c.Manifest);
        if (c.Signature.empty()) {
            // Removed so that the previous case's signature does not stay on the server.
            Server().Remove(ServerPath("/download/update/varnelle.xml.sig"));
        } else {
            Put("/download/update/varnelle.xml.sig", c.Signature);
        }
        TMyOwnThread thread(nullptr);
        thread.Execute();
        EXPECT_EQ(thread.RemoteVersion, c.Offered ? "2.0" : "") << c.Name;
        EXPECT_EQ(thread.RemoteFile.size(), c.Offered ? 1u : 0u) << c.Name;
    }
}

TEST(UpdateCrypto, Sha256AndEd25519)
{
    // The expected lower-case SHA-256 hex of "abc".
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const TTestSigningKey key = MakeTestSigningKey();
    const std::string signature = SignForTest(key, "message");
    EXPECT_TRUE(VerifyEd25519("message", signature, key.PublicKeyHex));
    EXPECT_FALSE(VerifyEd25519("massage", signature, key.PublicKeyHex));
    // A public key of 62 hex digits, one byte short, must be refused, like one with non-hex digits
    // or a signature that is empty or not valid Base64.
    EXPECT_FALSE(VerifyEd25519("message", signature, key.PublicKeyHex.substr(2)));
    EXPECT_FALSE(VerifyEd25519("message", signature, "zz" + key.PublicKeyHex.substr(2)));
    EXPECT_FALSE(VerifyEd25519("message", "", key.PublicKeyHex));
    EXPECT_FALSE(VerifyEd25519("message", "not base64!", key.PublicKeyHex));
}
