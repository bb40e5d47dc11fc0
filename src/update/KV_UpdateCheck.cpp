/*
 * Supports the background update check. It reads the version block that the build embeds in the
 * executable, works out local folders and the manifest address, compares version strings, and runs
 * the check on a worker thread. TMyOwnThread::Start launches a stoppable thread whose Execute
 * finds the program's paths, builds the manifest URL from the configured update path and the
 * executable name, and, when the server reports the manifest, fetches it, optionally verifies it
 * and parses it into the thread's Remote fields. When the thread ends without a stop request, the
 * termination handler is posted through the queue function given at construction. A weak pointer
 * guards that hand-over, so it does nothing once the object is gone. Each failure in Execute or
 * ReadAndAnalyseXMLFile is caught and leaves the Remote fields unchanged.
 */
#include "update/KV_UpdateCheck.h"

#include "KV_Version.h"
#include "update/KV_UpdateManifest.h"
#include "update/KV_UpdateTransfer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

// The version information of every program that links this module, found by GetLocalFileInfo
// in the executable file: a marker, then name and value pairs, each ending with a NUL, then an
// empty name. "used" keeps it in the binary although nothing refers to it by name.
extern const char KVVersionInfo[];
// The marker is the first 16 bytes of this literal. The adjacent literals concatenate, and because
// the last value already ends with an explicit NUL, the literal's own terminating NUL supplies the
// empty name that ends the list.
[[gnu::used]] const char KVVersionInfo[] = "\x7FKV-VERSIONINFO\x01"
                                           "InternalName\0Varnelle\0"
                                           "FileVersion\0" VARNELLE_VERSION "\0";

namespace {

// The marker is read from the block itself, so its bytes occur only once in the binary.
constexpr size_t VersionMarkerLength = 16;
// Caps how far past the marker ParseVersionInfo looks. A block whose ending empty name lies beyond
// this limit is rejected.
constexpr size_t MaxVersionInfoLength = 4096;
constexpr size_t MaxSignatureBytes = 1024;
std::string_view VersionMarker()
{
    return {KVVersionInfo, VersionMarkerLength};
}

bool IsSlash(char c)
{
    return c == '/' || c == '\\';
}

// Changes only A to Z; bytes of 128 and above are left alone, so UTF-8 text stays intact.
std::string LowerAscii(std::string aText)
{
    for (char& c : aText) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return aText;
}

// Removes blanks and control characters at both ends.
std::string Trim(std::string_view aText)
{
    size_t begin = 0;
    size_t end = aText.size();
    // Compares as unsigned so that bytes of multibyte characters (128 and above) are not taken as
    // control characters.
    while (begin < end && static_cast<unsigned char>(aText[begin]) <= ' ') {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(aText[end - 1]) <= ' ') {
        --end;
    }
    return std::string(aText.substr(begin, end - begin));
}

// Reads the pairs after a marker at aBlock; false when they are not well formed.
bool ParseVersionInfo(std::string_view aBlock,
                      std::string& aInternalName,
                      std::string& aFileVersion)
{
    // Drops the marker and limits the view to MaxVersionInfoLength bytes, so a stray marker in
    // other data cannot make the loop scan the rest of the buffer.
    aBlock = aBlock.substr(VersionMarkerLength, MaxVersionInfoLength);
    std::string internalName;
    std::string fileVersion;
    size_t at = 0;
    for (;;) {
        // Each round reads one name and its value; an empty name (two NULs in a row) ends the
        // list. For example, "InternalName\0X\0\0" yields one pair and then stops. Unknown names
        // are skipped, and a repeated name keeps its last value.
        const size_t nameEnd = aBlock.find('\0', at);
        if (nameEnd == std::string_view::npos) {
            return false;
        }
        if (nameEnd == at) {
            break;
        }
        const size_t valueEnd = aBlock.find('\0', nameEnd + 1);
        if (valueEnd == std::string_view::npos) {
            return false;
        }
        const std::string_view name = aBlock.substr(at, nameEnd - at);
        const std::string_view value = aBlock.substr(nameEnd + 1, valueEnd - nameEnd - 1);
        if (name == "InternalName") {
            internalName = Trim(value);
        } else if (name == "FileVersion") {
            fileVersion = Trim(value);
        }
        at = valueEnd + 1;
    }
    // The outputs are written only after the whole list has parsed, so a malformed block leaves
    // them untouched.
    aInternalName = internalName;
    aFileVersion = fileVersion;
    return true;
}

std::string DocumentsFolder()
{
    // The order is: the configured path, then the desktop's user-dirs file, then $HOME/Documents.
    // The result is empty only when nothing is configured and HOME is unset or empty.
    const std::string configured = UpdateEnvironment().DocumentsPath;
    if (!configured.empty()) {
        return configured;
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        return {};
    }
    // The desktop's own setting, as xdg-user-dirs writes it: XDG_DOCUMENTS_DIR="$HOME/Documents"
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const std::string configFolder =
        configHome && *configHome ? std::string(configHome) : std::string(home) + "/.config";
    std::ifstream dirs(configFolder + "/user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=\"";
        // Accepts only lines that begin exactly with the key and end with a quote; commented or
        // indented lines are skipped.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') {
            continue;
        }
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // A leading $HOME is replaced by the home folder, so "$HOME/Docs" becomes "/home/u/Docs"
        // when HOME is "/home/u". A value that is still not absolute is ignored, and the search
        // goes on with later lines.
        if (value.rfind("$HOME", 0) == 0) {
            value = home + value.substr(5);
        }
        if (!value.empty() && value.front() == '/') {
            return value;
        }
    }
    return std::string(home) + "/Documents";
}

// A run of decimal digits as a number; nullopt when empty, not all digits or too long.
std::optional<uint64_t> DecimalNumber(std::string_view aText)
{
    // from_chars accepts no sign or blank and fails on overflow, so "18446744073709551616" gives
    // nullopt. The end check rejects trailing text such as "12a".
    uint64_t value = 0;
    const auto result = std::from_chars(aText.data(), aText.data() + aText.size(), value);
    if (aText.empty() || result.ec != std::errc() || result.ptr != aText.data() + aText.size()) {
        return std::nullopt;
    }
    return value;
}

// A version: numeric components separated by ".", optionally followed by "-" and a
// pre-release tag ("1.1.0.0-rc1"). nullopt for anything else.
struct TVersion
{
    std::vector<uint64_t> Numbers;
    std::string PreRelease; // empty for a release
};

std::optional<TVersion> ParseVersion(std::string_view aText)
{
    TVersion version;
    const size_t dash = aText.find('-');
    if (dash != std::string_view::npos) {
        version.PreRelease = std::string(aText.substr(dash + 1));
        if (version.PreRelease.empty()) {
            return std::nullopt;
        }
        aText = aText.substr(0, dash);
    }
    for (;;) {
        const size_t dot = aText.find('.');
        const auto number = DecimalNumber(aText.substr(0, dot));
        if (!number) {
            return std::nullopt;
        }
        version.Numbers.push_back(*number);
        if (dot == std::string_view::npos) {
            return version;
        }
        aText = aText.substr(dot + 1);
    }
}

// Pre-release tags in the order of Semantic Versioning: identifiers separated by ".", numeric
// ones by value and below alphanumeric ones, the others by their bytes; more identifiers rank
// higher when all before are equal.
int ComparePreRelease(std::string_view a, std::string_view b)
{
    // For example, "rc.2" against "rc.10": "rc" is equal, then 2 < 10 gives -1. "rc" against
    // "rc.1": a runs out first, giving -1.
    for (;;) {
        if (a.empty() || b.empty()) {
            return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
        }
        const size_t aDot = a.find('.');
        const size_t bDot = b.find('.');
        const std::string_view aPart = a.substr(0, aDot);
        const std::string_view bPart = b.substr(0, bDot);
        const auto aNumber = DecimalNumber(aPart);
        const auto bNumber = DecimalNumber(bPart);
        int order = 0;
        if (aNumber && bNumber) {
            order = *aNumber < *bNumber ? -1 : (*aNumber > *bNumber ? 1 : 0);
        } else if (aNumber || bNumber) {
            // A numeric identifier always ranks below a non-numeric one.
            order = aNumber ? -1 : 1;
        } else {
            order = aPart.compare(bPart) < 0 ? -1 : (aPart.compare(bPart) > 0 ? 1 : 0);
        }
        if (order != 0) {
            return order;
        }
        a = aDot == std::string_view::npos ? std::string_view() : a.substr(aDot + 1);
        b = bDot == std::string_view::npos ? std::string_view() : b.substr(bDot + 1);
    }
}

} // namespace

// Removes a single trailing slash or backslash only, so "a//" becomes "a/".
void RemoveTerminalSlash(std::string& APathName)
{
    if (!APathName.empty() && IsSlash(APathName.back())) {
        APathName.pop_back();
    }
}

std::string RemoveLeadingSlash(const std::string& AString)
{
    if (!AString.empty() && IsSlash(AString.front())) {
        return AString.substr(1);
    }
    return AString;
}

// Keeps the text after the last slash or backslash: "dir\\app.exe" gives "app.exe". A name without
// a separator is returned whole.
std::string RemoveLeadingDirectories(const std::string& AString)
{
    const size_t slash = AString.find_last_of("/\\");
    return slash == std::string::npos ? AString : AString.substr(slash + 1);
}

// Text that already holds a '%' is taken as encoded and returned unchanged, so a second call does
// not encode twice. Letters, digits, '.', '/' and ':' pass through; a space becomes '+' or "%20";
// each other byte becomes % and two upper-case hex digits.
std::string UrlEncode(const std::string& AURLString, bool Pluses)
{
    if (AURLString.find('%') != std::string::npos) {
        return AURLString;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : AURLString) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '/' || c == ':') {
            encoded += c;
        } else if (c == ' ') {
            encoded += Pluses ? "+" : "%20";
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

std::string UrlEncodePath(const std::string& AURLString)
{
    const size_t scheme = AURLString.find("://");
    if (scheme == std::string::npos) {
        return UrlEncode(AURLString, false);
    }
    const size_t path = AURLString.find('/', scheme + 3);
    if (path == std::string::npos) {
        return AURLString;
    }
    return AURLString.substr(0, path) + UrlEncode(AURLString.substr(path), false);
}

std::string ApplicationExeName()
{
    const std::string configured = UpdateEnvironment().ExeName;
    if (!configured.empty()) {
        return configured;
    }
    std::error_code error;
    // Follows the Linux link to the running executable. On failure the name is empty, which makes
    // Execute end the check early.
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : exe.string();
}

std::string ApplicationPath()
{
    // The executable's folder without a trailing separator; empty when the executable name is
    // unknown.
    std::string path = fs::path(ApplicationExeName()).parent_path().string();
    RemoveTerminalSlash(path);
    return path;
}

std::string ApplicationDataPath()
{
    const std::string documents = DocumentsFolder();
    if (documents.empty()) {
        return {};
    }
    // The documents folder, then the maker's folder, then the executable name without its
    // extension. The trailing '/' added here is removed again just below, so the result has no
    // trailing separator.
    std::string path = documents + "/Kelvora/" +
                       ExeNameWithoutExtension(fs::path(ApplicationExeName()).filename().string()) +
                       "/";
    RemoveTerminalSlash(path);
    return path;
}

std::string ExeNameWithoutExtension(const std::string& aApplicationFile, bool aHaveExtension)
{
    return aHaveExtension ? fs::path(aApplicationFile).stem().string() : aApplicationFile;
}

bool RemoteFileExists(const std::string& AURLString, std::stop_token aStop)
{
    const THeadResult head = HeadRequest(AURLString, std::move(aStop));
    // The file counts as existing only when the HEAD request completes and reports a length of at
    // least 1, so an empty file or a reply without a length counts as absent.
    return head.Completed && head.ContentLength >= 1;
}

int64_t GetRemoteFileSize(const std::string& AURLString, std::stop_token aStop)
{
    if (!RemoteFileExists(AURLString, aStop)) {
        return 0;
    }
    // The first request uses the address as given and the second its path-encoded form. The result
    // is 0 unless both report a positive length.
    const THeadResult head = HeadRequest(UrlEncodePath(AURLString), std::move(aStop));
    return head.Completed && head.ContentLength > 0 ? head.ContentLength : 0;
}

bool GetLocalFileInfo(std::string& aInternalName,
                      std::string& aFileVersion,
                      const std::string& filename)
{
    aInternalName.clear();
    aFileVersion.clear();
    // Scans any given file, not only the running one, in 1 MiB chunks for the marker.
    std::ifstream in(filename, std::ios::binary);
    if (!in) {
        return false;
    }
    const std::string_view marker = VersionMarker();
    constexpr size_t chunk = 1 << 20;
    const size_t tail = VersionMarkerLength + MaxVersionInfoLength;
    std::string buffer;
    for (;;) {
        const size_t old = buffer.size();
        buffer.resize(old + chunk);
        in.read(buffer.data() + old, chunk);
        buffer.resize(old + static_cast<size_t>(in.gcount()));
        const bool atEnd = !in;
        // A marker this far from the end has its whole block in the buffer; one nearer waits
        // for the next chunk unless the file ends here.
        const size_t complete =
            atEnd ? buffer.size() : buffer.size() - std::min(buffer.size(), tail);
        // Each marker before the cut is tried in turn, and a malformed block moves on to the next.
        // After a full first chunk of 1048576 bytes, complete is 1048576 − 4112 = 1044464, and
        // markers from there on are tried again with the next chunk.
        for (size_t at = buffer.find(marker); at != std::string::npos && at < complete;
             at = buffer.find(marker, at + 1)) {
            if (ParseVersionInfo(std::string_view(buffer).substr(at), aInternalName,
                                 aFileVersion)) {
                // A block without a FileVersion value counts as not found, and both outputs are
                // left empty.
                if (aFileVersion.empty()) {
                    aInternalName.clear();
                    return false;
                }
                return true;
            }
        }
        if (atEnd) {
            return false;
        }
        // Keeps at most the last 4112 bytes. Memory stays near one chunk, and a block split
        // between two chunks is found whole on the next round.
        buffer.erase(0, complete);
    }
}

// Builds a block in the same layout as KVVersionInfo, ending with the empty name, so
// ParseVersionInfo can read it back.
std::string MakeVersionInfo(std::string_view aInternalName, std::string_view aFileVersion)
{
    std::string block(VersionMarker());
    block += "InternalName";
    block += '\0';
    block += aInternalName;
    block += '\0';
    block += "FileVersion";
    block += '\0';
    block += aFileVersion;
    block += '\0';
    block += '\0';
    return block;
}

std::string ManifestURL(const std::string& aUpdateXMLPath,
                        const std::string& aApplicationFile,
                        bool aHaveExtension)
{
    std::string base = aUpdateXMLPath;
    RemoveTerminalSlash(base);
    // With aHaveExtension, the last four characters are cut whatever they are: "App.exe" becomes
    // "App".
    const std::string name =
        aHaveExtension
            ? aApplicationFile.substr(0, aApplicationFile.size() -
                                             std::min<size_t>(4, aApplicationFile.size()))
            : aApplicationFile;
    return ForceHttps(LowerAscii(base + "/" + name + ".xml"));
}

bool IsUpdateAvailable(const std::string& aRemoteVersion, const std::string& aLocalVersion)
{
    const auto remote = ParseVersion(aRemoteVersion);
    const auto local = ParseVersion(aLocalVersion);
    if (!remote || !local) {
        return false;
    }
    const size_t count = std::max(remote->Numbers.size(), local->Numbers.size());
    for (size_t i = 0; i < count; ++i) {
        const uint64_t r = i < remote->Numbers.size() ? remote->Numbers[i] : 0;
        const uint64_t l = i < local->Numbers.size() ? local->Numbers[i] : 0;
        if (r != l) {
            return r > l;
        }
    }
    // Equal numbers: a release is newer than its pre-releases, never the other way round.
    if (remote->PreRelease.empty() || local->PreRelease.empty()) {
        return remote->PreRelease.empty() && !local->PreRelease.empty();
    }
    // Both are pre-releases and compare by their tags. Non-numeric tags compare bytewise, so "rc2"
    // ranks above "rc10".
    return ComparePreRelease(remote->PreRelease, local->PreRelease) > 0;
}

TMyOwnThread::TMyOwnThread(TQueueEvent aQueue)
    : fQueue(std::move(aQueue))
    , fAlive(std::make_shared<int>(0))
{
}

TMyOwnThread::~TMyOwnThread()
{
    // Asks the network calls in Execute to stop, then waits. Doing this in the body ensures the
    // thread has ended before any member it uses is destroyed.
    fThread.request_stop();
    if (fThread.joinable()) {
        fThread.join();
    }
}

void TMyOwnThread::Start()
{
    // The Remote fields are written on the worker thread and read by the handler only after
    // Execute has returned. A stopped check posts nothing, so no handler runs.
    fThread = std::jthread([this](std::stop_token aStop) {
        Execute(aStop);
        if (aStop.stop_requested() || !fQueue) {
            return;
        }
        fQueue([this, alive = std::weak_ptr<int>(fAlive)] {
            // The owner may have dropped this thread object before the hand-over ran.
            if (alive.expired()) {
                return;
            }
            // A copy: the handler may destroy this object, and with it fOnTerminate.
            const TNotifyEvent handler = fOnTerminate;
            if (handler) {
                handler(*this);
            }
        });
    });
}

void TMyOwnThread::Execute(std::stop_token aStop)
{
    try {
        // If ApplicationFile turns out empty, no manifest address can be built, and the check ends
        // with the Remote fields unchanged.
        MyApplicationPath = ApplicationPath();
        // The data folder and its parent are made only when a file is installed there.
        MyApplicationDataPath = ApplicationDataPath();
        ApplicationFile = fs::path(ApplicationExeName()).filename().string();
        if (ApplicationFile.empty()) {
            return;
        }
        const std::string url = ManifestURL(UpdateEnvironment().UpdateXMLPath, ApplicationFile);
        // The manifest is read only when a HEAD request reports it with a nonzero length.
        if (RemoteFileExists(url, aStop)) {
            ReadAndAnalyseXMLFile(url, RemoteVersion, RemoteInfo, RemoteBasePath, RemoteFile,
                                  RemoteDownloadSize, aStop);
        }
    } catch (...) {
        // The check is a courtesy: whatever fails, the program goes on without an offer.
    }
}

void TMyOwnThread::ReadAndAnalyseXMLFile(const std::string& AXMLFileName,
                                         std::string& RemoteVersion,
                                         std::string& RemoteInfo,
                                         std::string& RemoteBasePath,
                                         TFileRecordArray& RemoteFile,
                                         int64_t& RemoteDownloadSize,
                                         std::stop_token aStop)
{
    try {
        const std::string url = ForceHttps(AXMLFileName);
        const std::string publicKey = UpdateEnvironment().PublicKey;
        const auto manifest = FetchDocument(url, MaxManifestBytes, aStop);
        if (!manifest) {
            return;
        }
        // With a public key configured, the manifest is used only if its detached signature at url
        // + ".sig" verifies; without a key, no signature is fetched.
        if (!publicKey.empty()) {
            const auto signature = FetchDocument(url + ".sig", MaxSignatureBytes, aStop);
            if (!signature || !VerifyEd25519(*manifest, *signature, publicKey)) {
                return;
            }
        }
        // Parsing works on a copy that starts from the current values, so the caller's fields
        // change only after every check has passed.
        TManifest walk;
        walk.RemoteVersion = RemoteVersion;
        walk.RemoteInfo = RemoteInfo;
        walk.RemoteBasePath = RemoteBasePath;
        walk.RemoteFile = RemoteFile;
        walk.RemoteDownloadSize = RemoteDownloadSize;
        // ParseManifest may query the sizes of remote files; each query takes the same stop token,
        // so a stop request interrupts them too.
        const auto sizeOf = [&](const std::string& aURL) { return GetRemoteFileSize(aURL, aStop); };
        if (!ParseManifest(*manifest, walk, sizeOf, aStop)) {
            return;
        }
        if (walk.Rejected) {
            return;
        }
        if (!publicKey.empty()) {
            // A signature proves who wrote the manifest, not when: only an unexpired one with a
            // version counts, so an old signed manifest cannot be served again for ever.
            const auto expires = ParseExpiry(walk.Expires);
            if (walk.RemoteVersion.empty() || !expires ||
                *expires < static_cast<int64_t>(std::time(nullptr))) {
                return;
            }
        }
        RemoteVersion = std::move(walk.RemoteVersion);
        RemoteInfo = std::move(walk.RemoteInfo);
        RemoteBasePath = std::move(walk.RemoteBasePath);
        RemoteFile = std::move(walk.RemoteFile);
        RemoteDownloadSize = walk.RemoteDownloadSize;
    } catch (...) {
        // A manifest that cannot be read offers nothing.
    }
}
