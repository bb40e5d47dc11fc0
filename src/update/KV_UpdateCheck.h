#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The update check: the manifest that the update server publishes for this program, the
// background thread that reads it, the version rule that decides whether an update is offered,
// and the path and URL helpers that the installation uses as well. No function here throws or
// reports an error: without network, server or manifest the check simply finds nothing.
//
// The manifest, fetched from <UpdateXMLPath>/<executable name>.xml (see ManifestURL):
//   <anything>
//     <release version="1.2.0.0" info="What is new[br]Second line"/>
//     <baseurl path="https://host/files/"/>
//     <file name="/varnelle" destdir="[applicationpath]" sha256="..."/>
//     <file name="docs/readme.txt"/>                 (destdir defaults to [applicationdatapath])
//   </anything>
// Elements are found at any depth and their names match in any letter case; attribute names are
// exact. DTDs and entities other than XML's own are never loaded or expanded.
//
// Every file element must carry its sha256 (64 hexadecimal digits), and no file may be announced
// larger than 1 GiB; otherwise the manifest offers nothing.
//
// A build configured with VARNELLE_UPDATE_PUBLIC_KEY accepts a manifest only when the same
// folder holds <name>.xml.sig, the Ed25519 signature of the manifest's exact bytes (64 raw bytes
// or their base64 text), and the release element carries a version and an expiry that has not
// passed: <release version="1.2.0.0" expires="2027-06-30"/> (the end of that day, UTC) or
// expires="2027-06-30T12:00:00Z". An old signed manifest therefore cannot be replayed once it
// has expired, and one that is not newer is never offered (IsUpdateAvailable). With OpenSSL:
//   openssl genpkey -algorithm ed25519 -out release.pem
//   openssl pkey -in release.pem -pubout -outform DER | tail -c 32 | xxd -p -c 64   (the key)
//   openssl pkeyutl -sign -rawin -inkey release.pem -in varnelle.xml -out varnelle.xml.sig

// One file of the manifest.
struct TFileRecord
{
    // Path relative to the base URL, without one leading slash or backslash; may hold folders.
    std::string filename;
    // Destination folder, may hold "[applicationpath]" or "[applicationdatapath]".
    std::string destdir;
    // Size in bytes as the server announced it during the check; 0 when it announced none.
    int64_t size = 0;
    // Expected SHA-256 of the file (hexadecimal); empty when the manifest gives none.
    std::string sha256;
};
using TFileRecordArray = std::vector<TFileRecord>;

// Whether this platform's executables carry a file-name extension (".exe"). Where they do not,
// the manifest and data folder use the bare executable name and the backup appends ".bak".
#ifdef _WIN32
inline constexpr bool ExecutablesHaveExtension = true;
#else
inline constexpr bool ExecutablesHaveExtension = false;
#endif

// Removes one trailing "/" or "\".
void RemoveTerminalSlash(std::string& APathName);
// aString without one leading "/" or "\".
std::string RemoveLeadingSlash(const std::string& AString);
// The part after the last "/" or "\"; the whole string when it has neither.
std::string RemoveLeadingDirectories(const std::string& AString);
// Percent-encodes aURLString unless it already contains a "%": letters, digits, ".", "/" and
// ":" stay; a blank becomes "+" (Pluses) or "%20"; every other byte becomes "%" and two
// upper-case hexadecimal digits.
std::string UrlEncode(const std::string& AURLString, bool Pluses);
// aURLString with only its path and query passed through UrlEncode: scheme, host and port stay
// as they are, so a host name with "-" or "_" still resolves.
std::string UrlEncodePath(const std::string& AURLString);

// Full path of the executable that an update replaces: the running executable, unless the
// update environment names another.
std::string ApplicationExeName();
// Folder of ApplicationExeName, without trailing separator.
std::string ApplicationPath();
// The user's documents folder + "/Kelvora/" + the executable's name without extension.
std::string ApplicationDataPath();
// The executable's name without extension: the bare name where executables have none.
std::string ExeNameWithoutExtension(const std::string& aApplicationFile,
                                    bool aHaveExtension = ExecutablesHaveExtension);

// True when the server answers a HEAD request for aURLString (redirects followed) with a 2xx
// status and announces a length of at least 1 byte.
bool RemoteFileExists(const std::string& AURLString, std::stop_token aStop = {});
// The announced length of aURLString (a second HEAD request, on the URL-encoded form); 0 when
// the file does not exist or the request fails.
int64_t GetRemoteFileSize(const std::string& AURLString, std::stop_token aStop = {});

// Reads the version information built into the executable file aFileName: its internal name
// and file version, trimmed of surrounding blanks. True when the file version is not empty;
// false with both strings empty when the file has none or cannot be read.
bool GetLocalFileInfo(std::string& aInternalName,
                      std::string& aFileVersion,
                      const std::string& filename);
// The bytes of a version information block as GetLocalFileInfo finds it in a file. The build
// embeds one in every program that links this module; tests use it to make executables.
std::string MakeVersionInfo(std::string_view aInternalName, std::string_view aFileVersion);

// URL of the manifest: aUpdateXMLPath without a trailing slash + "/" + aApplicationFile without
// its last four characters (the bare name where executables have no extension) + ".xml", all
// letters A-Z in lower case, "http:" made "https:".
std::string ManifestURL(const std::string& aUpdateXMLPath,
                        const std::string& aApplicationFile,
                        bool aHaveExtension = ExecutablesHaveExtension);

// The update-available rule: aRemoteVersion is strictly newer than aLocalVersion. Versions are
// numbers separated by "." compared by value, part by part, a missing part counting as 0
// ("1.10.0.0" is newer than "1.9.0.0"; "1.2" equals "1.2.0.0"), optionally followed by "-" and a
// pre-release tag that ranks below the release ("1.1.0.0-rc1" is older than "1.1.0.0"; tags
// compare as in Semantic Versioning). A version that is not of this form is never offered.
bool IsUpdateAvailable(const std::string& aRemoteVersion, const std::string& aLocalVersion);

// The check thread. Created suspended; Start runs Execute on a thread of its own and then hands
// the completion handler to aQueue, which must run it on the thread that owns the handler (the
// UI thread). The fields are written only by Execute and may be read once the handler runs.
class TMyOwnThread
{
public:
    using TNotifyEvent = std::function<void(TMyOwnThread& aSender)>;
    using TQueueEvent = std::function<void(std::function<void()> aProc)>;

    explicit TMyOwnThread(TQueueEvent aQueue);
    // Asks a running check to stop (transfers are abandoned within about a second) and waits for
    // it. The completion handler is not queued after a stop.
    ~TMyOwnThread();
    TMyOwnThread(const TMyOwnThread&) = delete;
    TMyOwnThread& operator=(const TMyOwnThread&) = delete;

    void SetOnTerminate(TNotifyEvent aHandler) { fOnTerminate = std::move(aHandler); }
    void Start();

    // The check itself, on the calling thread: fills the fields below.
    void Execute(std::stop_token aStop = {});

    // Loads the manifest at aXMLFileName (after the "http:" to "https:" rule) and walks it into
    // the given variables. Every file needs its sha256; with a public key in the update
    // environment, the manifest must also come with a valid signature at aXMLFileName + ".sig"
    // and an unexpired version; otherwise nothing is collected. A manifest that cannot be fetched
    // or parsed leaves the variables unchanged.
    static void ReadAndAnalyseXMLFile(const std::string& AXMLFileName,
                                      std::string& RemoteVersion,
                                      std::string& RemoteInfo,
                                      std::string& RemoteBasePath,
                                      TFileRecordArray& RemoteFile,
                                      int64_t& RemoteDownloadSize,
                                      std::stop_token aStop = {});

    std::string MyApplicationPath;
    std::string MyApplicationDataPath;
    std::string ApplicationFile;
    std::string RemoteVersion;
    std::string RemoteInfo;
    std::string RemoteBasePath;
    TFileRecordArray RemoteFile;
    int64_t RemoteDownloadSize = 0;

private:
    TQueueEvent fQueue;
    TNotifyEvent fOnTerminate;
    // Expires with this object, so a hand-over still queued after it is gone does nothing.
    std::shared_ptr<int> fAlive;
    std::jthread fThread;
};
