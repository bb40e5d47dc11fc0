#include "index/KV_DBIndexer.h"

#include "platform/KV_TaskPool.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SequenceHandler.h"
#include "sequence/KV_SequenceSource.h"
#include "sequence/KV_SequentialFileReader.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

static_assert(std::endian::native == std::endian::little,
              "the index is written and read as the machine's own bytes");

// ---- names, times, texts

namespace {

std::mutex gIndexFolderMutex;
std::string gIndexFolder; // with a trailing delimiter, or empty

std::string WithDelimiter(std::string aFolder)
{
    if (!aFolder.empty() && aFolder.back() != '/') {
        aFolder += '/';
    }
    return aFolder;
}

std::string Sha256Hex(std::string_view aBytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(aBytes.data(), aBytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw TFileError("cannot compute a SHA-256");
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += Hex[digest[i] >> 4];
        text += Hex[digest[i] & 15];
    }
    return text;
}

// Creates aFolder and its missing parents; throws TFileError when that fails.
void MakeFolders(const std::string& aFolder)
{
    for (std::size_t at = 1; at <= aFolder.size(); ++at) {
        if (at == aFolder.size() || aFolder[at] == '/') {
            const std::string part = aFolder.substr(0, at);
            if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                throw TFileError(part +
                                 ": cannot create the index folder: " + std::strerror(errno));
            }
        }
    }
}

} // namespace

void SetIndexFolder(const std::string& aFolder)
{
    const std::string folder = WithDelimiter(aFolder.empty() ? aFolder : ExpandFileName(aFolder));
    if (!folder.empty()) {
        MakeFolders(folder.substr(0, folder.size() - 1));
    }
    std::lock_guard lock(gIndexFolderMutex);
    gIndexFolder = folder;
}

std::string UserCacheIndexFolder()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') {
        return WithDelimiter(cache) + "varnelle/";
    }
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        return WithDelimiter(home) + ".cache/varnelle/";
    }
    return {};
}

std::string IndexFileNameOf(const std::string& aDBFileName)
{
    const std::string beside = ChangeFileExt(aDBFileName, ".kvidx");
    std::string folder;
    {
        std::lock_guard lock(gIndexFolderMutex);
        folder = gIndexFolder;
    }
    if (folder.empty()) {
        const std::string dbFolder = ExtractFilePath(aDBFileName);
        if (::access(dbFolder.empty() ? "." : dbFolder.c_str(), W_OK) == 0 ||
            (errno != EACCES && errno != EROFS) || FileExists(beside)) {
            return beside;
        }
        folder = UserCacheIndexFolder();
        if (folder.empty()) {
            return beside;
        }
    }
    return folder + ExtractFileName(ChangeFileExt(aDBFileName, "")) + "-" +
           Sha256Hex(ExpandFileName(aDBFileName)).substr(0, 16) + ".kvidx";
}

std::string FingerprintFileNameOf(const std::string& aDBFileName)
{
    return IndexFileNameOf(aDBFileName) + ".fingerprint";
}

namespace {

constexpr std::string_view FingerprintMagic = "varnelle-index-fingerprint 1";
constexpr std::string_view BuildMarkerMagic = "varnelle-index-build";

int64_t Nanoseconds(const timespec& aTime)
{
    return int64_t{aTime.tv_sec} * 1'000'000'000 + aTime.tv_nsec;
}

// Reads exactly aCount bytes at aPosition; false when the file ends first.
bool ReadBlock(int aHandle, int64_t aPosition, unsigned char* aBuffer, std::size_t aCount)
{
    std::size_t done = 0;
    while (done < aCount) {
        const ssize_t got = ::pread(aHandle, aBuffer + done, aCount - done,
                                    static_cast<off_t>(aPosition + static_cast<int64_t>(done)));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The file's identity, index lines of a fingerprint file.
struct TIndexIdentity
{
    int64_t Size = -1;
    int64_t ModifiedNs = 0;
    bool operator==(const TIndexIdentity&) const = default;
};

struct TFingerprintFile
{
    TDatabaseFingerprint Database;
    TIndexIdentity Index;
};

std::string FingerprintText(const TFingerprintFile& aFile)
{
    const TDatabaseFingerprint& db = aFile.Database;
    return std::string(FingerprintMagic) + "\n" + "database-size " + std::to_string(db.Size) +
           "\n" + "database-modified-ns " + std::to_string(db.ModifiedNs) + "\n" +
           "database-device " + std::to_string(db.Device) + "\n" + "database-inode " +
           std::to_string(db.Inode) + "\n" + "database-sample-sha256 " + db.SampleHash + "\n" +
           "index-size " + std::to_string(aFile.Index.Size) + "\n" + "index-modified-ns " +
           std::to_string(aFile.Index.ModifiedNs) + "\n";
}

template <typename T> bool ParseNumber(std::string_view aText, T& aValue)
{
    const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
    return error == std::errc() && end == aText.data() + aText.size();
}

// Parses a fingerprint file; false unless it is exactly what FingerprintText writes.
bool ParseFingerprint(std::string_view aText, TFingerprintFile& aFile)
{
    std::vector<std::string_view> lines;
    while (!aText.empty()) {
        const std::size_t end = aText.find('\n');
        if (end == std::string_view::npos) {
            return false;
        }
        lines.push_back(aText.substr(0, end));
        aText.remove_prefix(end + 1);
    }
    if (lines.size() != 8 || lines[0] != FingerprintMagic) {
        return false;
    }
    const auto value = [&](std::size_t aLine, std::string_view aKey) -> std::string_view {
        const std::string_view line = lines[aLine];
        if (line.size() <= aKey.size() || line.substr(0, aKey.size()) != aKey ||
            line[aKey.size()] != ' ') {
            return {};
        }
        return line.substr(aKey.size() + 1);
    };
    TDatabaseFingerprint& db = aFile.Database;
    db.SampleHash = std::string(value(5, "database-sample-sha256"));
    return ParseNumber(value(1, "database-size"), db.Size) &&
           ParseNumber(value(2, "database-modified-ns"), db.ModifiedNs) &&
           ParseNumber(value(3, "database-device"), db.Device) &&
           ParseNumber(value(4, "database-inode"), db.Inode) && db.SampleHash.size() == 64 &&
           ParseNumber(value(6, "index-size"), aFile.Index.Size) &&
           ParseNumber(value(7, "index-modified-ns"), aFile.Index.ModifiedNs);
}

// The first bytes of aFileName, up to aCount; empty when it cannot be read.
std::string FileStart(const std::string& aFileName, std::size_t aCount)
{
    std::string bytes(aCount, '\0');
    const int handle = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) {
        return {};
    }
    ssize_t got = 0;
    do {
        got = ::pread(handle, bytes.data(), aCount, 0);
    } while (got < 0 && errno == EINTR);
    ::close(handle);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// The whole of a small file; false when it is missing, larger than aLimit or unreadable.
bool ReadSmallFile(const std::string& aFileName, std::size_t aLimit, std::string& aText)
{
    aText = FileStart(aFileName, aLimit + 1);
    struct stat info;
    return ::stat(aFileName.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           aText.size() <= aLimit && static_cast<int64_t>(aText.size()) == info.st_size;
}

std::string Utf16Magic()
{
    std::string bytes;
    for (char16_t unit : MagicString) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

bool SameFile(const std::string& aFirst, const std::string& aSecond)
{
    if (aFirst == aSecond) {
        return true;
    }
    struct stat first;
    struct stat second;
    return ::stat(aFirst.c_str(), &first) == 0 && ::stat(aSecond.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Throws unless aFileName is missing, empty or starts with aMagic: only then may a build put its
// own file in its place.
void CheckReplaceable(const std::string& aFileName, const std::string& aMagic, const char* aWhat)
{
    struct stat info;
    if (::lstat(aFileName.c_str(), &info) != 0 || (S_ISREG(info.st_mode) && info.st_size == 0)) {
        return;
    }
    if (!S_ISREG(info.st_mode) || FileStart(aFileName, aMagic.size()) != aMagic) {
        throw TIndexError(aFileName + ": exists and is not " + aWhat +
                          "; it is left alone and no index is written: move it away or rename "
                          "the database");
    }
}

} // namespace

TDatabaseFingerprint TakeFingerprint(const std::string& aDBFileName)
{
    // Non-blocking: opening a FIFO without a writer would wait for ever.
    int handle = -1;
    do {
        handle = ::open(aDBFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (handle < 0 && errno == EINTR);
    struct stat info;
    if (handle < 0 || ::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        if (handle >= 0) {
            ::close(handle);
        }
        throw TFileError(
            "Could not read or find file: " + aDBFileName +
            (handle < 0 && error != ENOENT ? " (" + std::string(std::strerror(error)) + ")" : ""));
    }
    TDatabaseFingerprint print;
    print.Size = info.st_size;
    print.ModifiedNs = Nanoseconds(info.st_mtim);
    print.Device = info.st_dev;
    print.Inode = info.st_ino;

    constexpr int64_t WholeUpTo = int64_t{1} << 20;
    constexpr int64_t EdgeBlock = int64_t{64} << 10;
    constexpr int64_t InnerBlock = int64_t{4} << 10;
    constexpr int64_t InnerBlocks = 32;
    std::vector<std::pair<int64_t, int64_t>> blocks; // position, length
    if (print.Size <= WholeUpTo) {
        blocks.emplace_back(0, print.Size);
    } else {
        blocks.emplace_back(0, EdgeBlock);
        const int64_t inner = print.Size - 2 * EdgeBlock - InnerBlock;
        for (int64_t i = 1; i <= InnerBlocks; ++i) {
            blocks.emplace_back(EdgeBlock + inner * i / (InnerBlocks + 1), InnerBlock);
        }
        blocks.emplace_back(print.Size - EdgeBlock, EdgeBlock);
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool good = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(WholeUpTo, print.Size)));
    for (const auto& [position, length] : blocks) {
        if (!good) {
            break;
        }
        const auto count = static_cast<std::size_t>(length);
        // A file that shrinks meanwhile hashes what is there; its size tells the difference.
        good = ReadBlock(handle, position, buffer.data(), count)
                   ? EVP_DigestUpdate(context, buffer.data(), count) == 1
                   : EVP_DigestUpdate(context, "shorter", 7) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    good = good && EVP_DigestFinal_ex(context, digest, &digestLength) == 1;
    EVP_MD_CTX_free(context);
    ::close(handle);
    if (!good) {
        throw TFileError(aDBFileName + ": cannot compute the fingerprint of the file");
    }
    static constexpr char Hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digestLength; ++i) {
        print.SampleHash += Hex[digest[i] >> 4];
        print.SampleHash += Hex[digest[i] & 15];
    }
    return print;
}

TIndexState CheckIndexState(const std::string& aDBFileName)
{
    TIndexState state;
    struct stat db;
    struct stat index;
    const std::string indexFileName = IndexFileNameOf(aDBFileName);
    if (::stat(indexFileName.c_str(), &index) != 0) {
        return state;
    }
    state.Exists = true;
    if (::stat(aDBFileName.c_str(), &db) != 0) {
        return state;
    }
    const std::string name = ExtractFileName(aDBFileName);
    const auto outdated = [&](const std::string& aWhy) {
        state.Current = false;
        state.Reason = ExtractFileName(indexFileName) + " is outdated: " + aWhy;
        return state;
    };
    std::string text;
    const std::string fingerprintFileName = FingerprintFileNameOf(aDBFileName);
    if (ReadSmallFile(fingerprintFileName, 4096, text)) {
        TFingerprintFile recorded;
        if (!ParseFingerprint(text, recorded)) {
            state.HasFingerprint = true;
            return outdated("its fingerprint file " + ExtractFileName(fingerprintFileName) +
                            " cannot be read");
        }
        if (recorded.Index == TIndexIdentity{index.st_size, Nanoseconds(index.st_mtim)}) {
            state.HasFingerprint = true;
            const TDatabaseFingerprint& was = recorded.Database;
            TDatabaseFingerprint now;
            try {
                now = TakeFingerprint(aDBFileName);
            } catch (const TFileError&) {
                return outdated(name + " cannot be read");
            }
            if (now.Size != was.Size) {
                return outdated(name + " has changed since the index was built (" +
                                std::to_string(was.Size) + " bytes then, " +
                                std::to_string(now.Size) + " now)");
            }
            if (now.Device != was.Device || now.Inode != was.Inode) {
                return outdated(name + " is another file than the one indexed (it was replaced "
                                       "or copied)");
            }
            if (now.ModifiedNs != was.ModifiedNs) {
                return outdated(name + " has another modification time than when it was indexed");
            }
            if (now.SampleHash != was.SampleHash) {
                return outdated(name + " has other contents than when it was indexed");
            }
            state.Current = true;
            return state;
        }
    }
    // Without a fingerprint of its own only the time stamps can tell.
    state.Current = Nanoseconds(index.st_mtim) >= Nanoseconds(db.st_mtim);
    if (!state.Current) {
        state.Reason = ExtractFileName(indexFileName) + " is older than " + name;
    }
    return state;
}

bool IndexIsCurrent(const std::string& aDBFileName)
{
    return CheckIndexState(aDBFileName).Current;
}

void CheckIndexNameIsFree(const std::string& aDBFileName)
{
    for (const std::string& own :
         {IndexFileNameOf(aDBFileName), FingerprintFileNameOf(aDBFileName)}) {
        if (SameFile(own, aDBFileName)) {
            throw TIndexError(aDBFileName + ": the database has the name of its own index file (" +
                              ExtractFileName(own) +
                              "), so it cannot be indexed; it was left unchanged: copy or rename "
                              "it to a name with another extension (such as .fa or .fq)");
        }
    }
}

namespace {

constexpr char16_t EscapeBase = 0xDC00; // lone surrogates U+DC80..U+DCFF carry stray bytes

// Length of the valid UTF-8 sequence at aText[aAt] and its code point; 0 when it is not valid
// (bad lead byte, truncated, overlong, a surrogate, or beyond U+10FFFF).
std::size_t DecodeUtf8(std::string_view aText, std::size_t aAt, char32_t& aCodePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(aText[i]); };
    const unsigned lead = byte(aAt);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        aCodePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        aCodePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        aCodePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        aCodePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (aAt + length > aText.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(aAt + i) & 0xC0) != 0x80) {
            return 0;
        }
        aCodePoint = (aCodePoint << 6) | (byte(aAt + i) & 0x3F);
    }
    if (aCodePoint < minimum || aCodePoint > 0x10FFFF ||
        (aCodePoint >= 0xD800 && aCodePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view aText)
{
    std::u16string result;
    result.reserve(aText.size());
    std::size_t at = 0;
    while (at < aText.size()) {
        char32_t codePoint = 0;
        const std::size_t length = DecodeUtf8(aText, at, codePoint);
        if (length == 0) {
            result += static_cast<char16_t>(EscapeBase + static_cast<unsigned char>(aText[at]));
            ++at;
            continue;
        }
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            result += static_cast<char16_t>(0xD800 + (codePoint >> 10));
            result += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            result += static_cast<char16_t>(codePoint);
        }
        at += length;
    }
    return result;
}

std::string Utf16ToUtf8(std::u16string_view aText)
{
    std::string result;
    result.reserve(aText.size());
    for (std::size_t i = 0; i < aText.size(); ++i) {
        const char16_t unit = aText[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 &&
            aText[i + 1] <= 0xDFFF) {
            AppendUtf8(result, 0x10000 + ((char32_t{unit} - 0xD800) << 10) +
                                   (char32_t{aText[i + 1]} - 0xDC00));
            ++i;
        } else if (unit >= EscapeBase + 0x80 && unit <= EscapeBase + 0xFF) {
            result += static_cast<char>(unit - EscapeBase);
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(result, 0xFFFD);
        } else {
            AppendUtf8(result, unit);
        }
    }
    return result;
}

namespace {

// ---- the build lock of a database folder

// Builds in one folder share its "idx" folder, so they take turns. An exclusive flock() on the
// folder itself keeps out other processes and leaves no lock file behind; the table below keeps
// out other threads of this process and recognises a second build on the thread that already
// holds the lock, which could only deadlock.
struct TFolderKey
{
    dev_t Device;
    ino_t Inode;
    auto operator<=>(const TFolderKey&) const = default;
};

std::mutex gLockMutex;
std::condition_variable gLockReleased;
std::map<TFolderKey, std::thread::id> gLockOwners;

class TFolderBuildLock
{
public:
    // How often a wait looks whether the host wants to stop.
    static constexpr std::chrono::milliseconds PollInterval{50};

    // Waits until the folder is free. aOnWait runs once, before the first wait; it may throw (the
    // wait is then abandoned), and so may ProcessMessages, which runs every PollInterval while
    // waiting; a stop that aStop asks for then ends the wait with TStopRequested.
    TFolderBuildLock(const std::string& aFolder,
                     const std::function<void()>& aOnWait,
                     const TStopToken& aStop)
    {
        Open(aFolder);
        try {
            bool waited = false;
            {
                std::unique_lock lock(gLockMutex);
                auto owner = gLockOwners.find(fKey);
                if (owner != gLockOwners.end() && owner->second == std::this_thread::get_id()) {
                    throw TIndexError(fFolder +
                                      ": an index is already being built in this folder on this "
                                      "thread; start again when that build has finished");
                }
                if (owner != gLockOwners.end()) {
                    lock.unlock();
                    aOnWait();
                    waited = true;
                    lock.lock();
                    while (!gLockReleased.wait_for(lock, PollInterval,
                                                   [&] { return gLockOwners.count(fKey) == 0; })) {
                        lock.unlock();
                        ProcessMessages();
                        ThrowIfStopRequested(aStop);
                        lock.lock();
                    }
                }
                gLockOwners.emplace(fKey, std::this_thread::get_id());
                fRegistered = true;
            }
            if (!TryFlock()) {
                if (!waited) {
                    aOnWait();
                }
                do {
                    ProcessMessages();
                    ThrowIfStopRequested(aStop);
                    std::this_thread::sleep_for(PollInterval);
                } while (!TryFlock());
            }
        } catch (...) {
            Release();
            throw;
        }
    }

    // Takes the folder only when no build holds it; Held() tells.
    struct TTryOnly
    {
    };
    TFolderBuildLock(const std::string& aFolder, TTryOnly)
    {
        Open(aFolder);
        {
            std::lock_guard lock(gLockMutex);
            if (gLockOwners.count(fKey) != 0) {
                Release();
                return;
            }
            gLockOwners.emplace(fKey, std::this_thread::get_id());
            fRegistered = true;
        }
        if (!TryFlock()) {
            Release();
        }
    }

    ~TFolderBuildLock() { Release(); }
    TFolderBuildLock(const TFolderBuildLock&) = delete;
    TFolderBuildLock& operator=(const TFolderBuildLock&) = delete;

    bool Held() const { return fHandle >= 0; }

private:
    void Open(const std::string& aFolder)
    {
        fFolder = aFolder.empty() ? std::string(".") : aFolder;
        fHandle = ::open(fFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fHandle < 0) {
            throw TFileError(fFolder + ": cannot open the folder: " + std::strerror(errno));
        }
        struct stat info;
        if (::fstat(fHandle, &info) != 0) {
            const int error = errno;
            ::close(fHandle);
            fHandle = -1;
            throw TFileError(fFolder + ": cannot read the folder: " + std::strerror(error));
        }
        fKey = {info.st_dev, info.st_ino};
    }

    // True unless another process holds the folder. Any other failure (a file system without
    // locks) leaves the in-process lock alone to keep builds apart.
    bool TryFlock()
    {
        for (;;) {
            if (::flock(fHandle, LOCK_EX | LOCK_NB) == 0) {
                return true;
            }
            if (errno != EINTR) {
                return errno != EWOULDBLOCK;
            }
        }
    }

    void Release()
    {
        if (fHandle >= 0) {
            ::close(fHandle); // releases the flock
            fHandle = -1;
        }
        if (fRegistered) {
            std::lock_guard lock(gLockMutex);
            gLockOwners.erase(fKey);
            fRegistered = false;
            gLockReleased.notify_all();
        }
    }

    std::string fFolder;
    int fHandle = -1;
    TFolderKey fKey{};
    bool fRegistered = false;
};

// ---- files

std::string ErrorText(int aError)
{
    return std::strerror(aError);
}

void WriteAll(int aHandle,
              const std::string& aFileName,
              const void* aBuffer,
              std::size_t aCount,
              int64_t aPosition)
{
    const auto* in = static_cast<const char*>(aBuffer);
    std::size_t done = 0;
    while (done < aCount) {
        const ssize_t put = ::pwrite(aHandle, in + done, aCount - done,
                                     static_cast<off_t>(aPosition + static_cast<int64_t>(done)));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw TFileError(aFileName + ": write error: " + ErrorText(errno));
        }
        done += static_cast<std::size_t>(put);
    }
}

// Turns direct transfers off for aHandle: the page cache takes any size and position.
void UseCache(int aHandle)
{
#ifdef O_DIRECT
    ::fcntl(aHandle, F_SETFL, ::fcntl(aHandle, F_GETFL) & ~O_DIRECT);
#endif
}

// Opens aFileName with aFlags, bypassing the page cache when the file system allows it.
int OpenDirect(const std::string& aFileName, int aFlags, bool& aDirect)
{
    int handle = -1;
    aDirect = false;
#ifdef O_DIRECT
    do {
        handle = ::open(aFileName.c_str(), aFlags | O_DIRECT, 0666);
    } while (handle < 0 && errno == EINTR);
    aDirect = handle >= 0;
    if (handle < 0 && errno == EINVAL) {
        // Refused for O_DIRECT after the file was created (tmpfs): it is ours already.
        aFlags &= ~O_EXCL;
    }
#endif
    while (handle < 0) {
        handle = ::open(aFileName.c_str(), aFlags, 0666);
        if (handle < 0 && errno != EINTR) {
            break;
        }
    }
    return handle;
}

// Direct transfers start at multiples of this and cover whole multiples of it.
constexpr std::size_t DirectAlignment = 4096;

// A small file written front to back through the page cache.
class TOutputFile
{
public:
    explicit TOutputFile(const std::string& aFileName)
        : fFileName(aFileName)
    {
        do {
            fHandle = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (fHandle < 0 && errno == EINTR);
        if (fHandle < 0) {
            throw TFileError(aFileName + ": cannot create: " + ErrorText(errno));
        }
    }
    ~TOutputFile()
    {
        if (fHandle >= 0) {
            ::close(fHandle);
        }
    }
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    void Write(const void* aBuffer, std::size_t aCount)
    {
        WriteAll(fHandle, fFileName, aBuffer, aCount, fPosition);
        fPosition += static_cast<int64_t>(aCount);
    }

    void Close(bool aSync = false)
    {
        const int handle = fHandle;
        fHandle = -1;
        if (aSync && handle >= 0 && ::fsync(handle) != 0) {
            const int error = errno;
            ::close(handle);
            throw TFileError(fFileName + ": cannot sync to disk: " + ErrorText(error));
        }
        if (handle >= 0 && ::close(handle) != 0) {
            throw TFileError(fFileName + ": cannot close: " + ErrorText(errno));
        }
    }

private:
    std::string fFileName;
    int fHandle = -1;
    int64_t fPosition = 0;
};

// A buffer of bytes that are not initialised: pages are only taken when they are written. The
// occurrences are scattered over it along 65,536 cursors at once, so it asks for huge pages,
// which spare most of the address translation misses. Page aligned, as direct transfers need.
class TRawBuffer
{
public:
    TRawBuffer() = default;
    ~TRawBuffer() { Release(); }
    TRawBuffer(const TRawBuffer&) = delete;
    TRawBuffer& operator=(const TRawBuffer&) = delete;

    char* Reserve(std::size_t aSize)
    {
        if (aSize > fSize) {
            Release();
            const std::size_t size = std::max<std::size_t>(aSize, 1);
            void* data =
                ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (data == MAP_FAILED) {
                throw std::bad_alloc();
            }
#ifdef MADV_HUGEPAGE
            ::madvise(data, size, MADV_HUGEPAGE);
#endif
            fData = static_cast<char*>(data);
            fSize = size;
        }
        return fData;
    }

    void Release()
    {
        if (fData) {
            ::munmap(fData, fSize);
            fData = nullptr;
            fSize = 0;
        }
    }

    char* Data() const
    {
        return fData;
    }

private:
    char* fData = nullptr;
    std::size_t fSize = 0;
};

// Writes a file front to back from the builder's two buffers: while a writer thread stores the
// one, the caller fills the other. Where the file system allows it the bytes bypass the page
// cache (O_DIRECT): they go from the buffer to the disk without a copy, and the writes start and
// end at multiples of DirectAlignment except for the last few bytes, which go through the cache.
class TBlockWriter
{
public:
    TBlockWriter(const std::string& aFileName, TRawBuffer (&aMemory)[2], std::size_t aCapacity)
        : fFileName(aFileName)
        , fCapacity(aCapacity)
    {
        bool direct = false;
        fHandle = OpenDirect(aFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, direct);
        if (fHandle < 0) {
            throw TFileError(aFileName + ": cannot create: " + ErrorText(errno));
        }
        fDirect = direct;
        for (int i = 0; i < 2; ++i) {
            // The tail carried over from the other buffer comes first.
            fData[i] = aMemory[i].Reserve(fCapacity + DirectAlignment);
        }
    }

    ~TBlockWriter()
    {
        for (auto& pending : fPending) {
            if (pending.valid()) {
                pending.wait();
            }
        }
        if (fHandle >= 0) {
            ::close(fHandle);
        }
    }
    TBlockWriter(const TBlockWriter&) = delete;
    TBlockWriter& operator=(const TBlockWriter&) = delete;

    // The largest aSize that Prepare takes.
    std::size_t Capacity() const { return fCapacity; }
    // Bytes handed over so far.
    int64_t Position() const { return fFileOffset + static_cast<int64_t>(fFill); }

    // Room for the next aSize bytes of the file (at most Capacity), to be filled and committed.
    char* Prepare(std::size_t aSize)
    {
        if (fFill + aSize > fCapacity + DirectAlignment) {
            Flush();
        }
        return fData[fCurrent] + fFill;
    }

    // The aSize bytes at the last Prepare are complete: they are stored in the background.
    void Commit(std::size_t aSize)
    {
        fFill += aSize;
        Flush();
    }

    void Write(const void* aData, std::size_t aCount)
    {
        const auto* in = static_cast<const char*>(aData);
        while (aCount > 0) {
            const std::size_t n = std::min(aCount, fCapacity + DirectAlignment - fFill);
            std::memcpy(fData[fCurrent] + fFill, in, n);
            fFill += n;
            in += n;
            aCount -= n;
            if (fFill == fCapacity + DirectAlignment) {
                Flush();
            }
        }
    }

    // Stores the rest, syncs the file to disk when asked to, and closes it.
    void Finish(bool aSync)
    {
        Flush();
        for (auto& pending : fPending) {
            if (pending.valid()) {
                pending.get(); // rethrows the writer thread's error here
            }
        }
        if (fFill > 0) {
            UseCache(fHandle);
            WriteAll(fHandle, fFileName, fData[fCurrent], fFill, fFileOffset);
            fFileOffset += static_cast<int64_t>(fFill);
            fFill = 0;
        }
        if (aSync && ::fsync(fHandle) != 0) {
            throw TFileError(fFileName + ": cannot sync to disk: " + ErrorText(errno));
        }
        const int handle = fHandle;
        fHandle = -1;
        if (::close(handle) != 0) {
            throw TFileError(fFileName + ": cannot close: " + ErrorText(errno));
        }
    }

private:
    // Hands the aligned part of the current buffer to a writer thread and carries the rest over
    // to the other buffer.
    void Flush()
    {
        const std::size_t aligned = fDirect ? fFill / DirectAlignment * DirectAlignment : fFill;
        if (aligned == 0) {
            return;
        }
        const int next = 1 - fCurrent;
        if (fPending[next].valid()) {
            fPending[next].get();
        }
        const std::size_t tail = fFill - aligned;
        std::memcpy(fData[next], fData[fCurrent] + aligned, tail);
        fPending[fCurrent] = std::async(std::launch::async,
                                        [this, data = fData[fCurrent], aligned,
                                         offset = fFileOffset] { Store(data, aligned, offset); });
        fFileOffset += static_cast<int64_t>(aligned);
        fFill = tail;
        fCurrent = next;
    }

    void Store(const char* aData, std::size_t aCount, int64_t aOffset)
    {
        std::size_t done = 0;
        while (done < aCount) {
            const ssize_t put = ::pwrite(fHandle, aData + done, aCount - done,
                                         static_cast<off_t>(aOffset + static_cast<int64_t>(done)));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EINVAL && fDirect) {
                    // Opened with O_DIRECT but the writes are refused: use the cache.
                    UseCache(fHandle);
                    fDirect = false;
                    continue;
                }
                throw TFileError(fFileName + ": write error: " + ErrorText(errno));
            }
            done += static_cast<std::size_t>(put);
        }
    }

    std::string fFileName;
    std::size_t fCapacity;
    int fHandle = -1;
    std::atomic<bool> fDirect = false;
    char* fData[2] = {nullptr, nullptr};
    std::future<void> fPending[2];
    int fCurrent = 0;
    std::size_t fFill = 0;   // bytes in the current buffer
    int64_t fFileOffset = 0; // where the current buffer's first byte goes
};

// A run file read front to back, bypassing the page cache where the file system allows it.
class TRunReader
{
public:
    TRunReader(const std::string& aFileName, std::size_t aBufferSize)
        : fFileName(aFileName)
        , fSize((std::max<std::size_t>(aBufferSize, 1) + DirectAlignment - 1) / DirectAlignment *
                DirectAlignment)
    {
        fHandle = OpenDirect(aFileName, O_RDONLY | O_CLOEXEC, fDirect);
        if (fHandle < 0) {
            throw TFileError(aFileName + ": cannot open: " + ErrorText(errno));
        }
        fBuffer.Reserve(fSize);
    }
    ~TRunReader() { ::close(fHandle); }
    TRunReader(const TRunReader&) = delete;
    TRunReader& operator=(const TRunReader&) = delete;

    void Read(void* aBuffer, std::size_t aCount)
    {
        auto* out = static_cast<char*>(aBuffer);
        while (aCount > 0) {
            if (fBegin == fEnd) {
                Refill();
            }
            const std::size_t n = std::min(aCount, fEnd - fBegin);
            std::memcpy(out, fBuffer.Data() + fBegin, n);
            fBegin += n;
            out += n;
            aCount -= n;
        }
    }

private:
    void Refill()
    {
        for (;;) {
            const ssize_t got = ::pread(fHandle, fBuffer.Data(), fSize, fFileOffset);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && errno == EINVAL && fDirect) {
                UseCache(fHandle);
                fDirect = false;
                continue;
            }
            if (got < 0) {
                throw TFileError(fFileName + ": read error: " + ErrorText(errno));
            }
            if (got == 0) {
                throw TFileError(fFileName + ": the temporary file ended early; was it changed?");
            }
            fBegin = 0;
            fEnd = static_cast<std::size_t>(got);
            fFileOffset += got;
            return;
        }
    }

    std::string fFileName;
    std::size_t fSize;
    int fHandle = -1;
    bool fDirect = false;
    TRawBuffer fBuffer;
    std::size_t fBegin = 0;
    std::size_t fEnd = 0;
    off_t fFileOffset = 0;
};

void AppendUint16(std::string& aOut, uint16_t aValue)
{
    aOut.append(reinterpret_cast<const char*>(&aValue), sizeof aValue);
}
void AppendUint32(std::string& aOut, uint32_t aValue)
{
    aOut.append(reinterpret_cast<const char*>(&aValue), sizeof aValue);
}
void AppendInt64(std::string& aOut, int64_t aValue)
{
    aOut.append(reinterpret_cast<const char*>(&aValue), sizeof aValue);
}
void AppendUtf16(std::string& aOut, std::u16string_view aText)
{
    for (char16_t unit : aText) {
        AppendUint16(aOut, static_cast<uint16_t>(unit));
    }
}

bool EndsWith(std::string_view aText, std::string_view aEnd)
{
    return aText.size() >= aEnd.size() && aText.substr(aText.size() - aEnd.size()) == aEnd;
}

} // namespace

// ---- the builder

// The occurrences of a stretch of consecutive records, in the order met: for every record its
// k-mer values one after the other; the ID and the Offset of each follow from where it stands.
struct TKVIndex::TChunk
{
    // The counts per k-mer value of the occurrences before a record, kept every so often: they
    // let several tasks scatter different stretches of records into one image at once.
    struct TSnapshot
    {
        std::size_t Record;
        std::vector<uint32_t> Counts;
    };

    uint32_t FirstID = 0;
    std::vector<uint16_t> Kmers;
    std::vector<uint32_t> RecordEnd; // per record, from FirstID on: end of its values in Kmers
    std::vector<uint32_t> Counts;    // occurrences per k-mer value
    std::vector<TSnapshot> Snapshots;
    std::size_t ByteLimit = 0;    // Flush when Bytes() reaches it
    std::size_t SnapshotStep = 0; // occurrences between snapshots
    std::size_t NextSnapshot = 0;
    std::size_t fPeakBytes = 0;

    std::size_t Bytes() const { return Kmers.size() * 2 + RecordEnd.size() * 4; }
    // The most bytes the chunk has held: its pages stay taken when it is emptied.
    std::size_t PeakBytes() const { return std::max(Bytes(), fPeakBytes); }

    void Clear(uint32_t aFirstID)
    {
        fPeakBytes = PeakBytes();
        FirstID = aFirstID;
        Kmers.clear();
        RecordEnd.clear();
        Counts.assign(IndexDirectoryLength, 0);
        Snapshots.clear();
        NextSnapshot = SnapshotStep;
    }

    // Called after each record.
    void TakeSnapshotWhenDue()
    {
        if (SnapshotStep > 0 && Kmers.size() >= NextSnapshot) {
            Snapshots.push_back(TSnapshot{RecordEnd.size(), Counts});
            NextSnapshot = Kmers.size() + SnapshotStep;
        }
    }

    // Writes the occurrences of records [aBegin, aEnd) whose values lie in [aFirst, aFirst +
    // aSpan) through the cursors, one cursor per value, in the order met. Cursors need no
    // alignment. A range covers a small share of the values, so most occurrences are passed
    // over: sixteen at a time are compared at once where the processor allows it.
    void Scatter(uint32_t aFirst,
                 char** aCursors,
                 uint32_t aSpan,
                 std::size_t aBegin,
                 std::size_t aEnd) const
    {
        if (aBegin >= aEnd) {
            return;
        }
        const uint16_t* values = Kmers.data();
        const uint32_t* ends = RecordEnd.data();
        std::size_t record = aBegin;
        std::size_t recordStart = aBegin == 0 ? 0 : ends[aBegin - 1];
        const std::size_t stop = ends[aEnd - 1];
        std::size_t i = recordStart;
        const auto put = [&](std::size_t aAt, uint32_t aSlot) {
            while (ends[record] <= aAt) {
                recordStart = ends[record];
                ++record;
            }
            const TIndexCol entry{FirstID + static_cast<uint32_t>(record),
                                  static_cast<uint32_t>(1 + 8 * (aAt - recordStart))};
            std::memcpy(aCursors[aSlot], &entry, sizeof entry);
            aCursors[aSlot] += sizeof entry;
        };
#ifdef __SSE2__
        if (aSpan < 65536) {
            // slot < span, unsigned, as a signed comparison of both with the top bit flipped.
            const __m128i first = _mm_set1_epi16(static_cast<short>(aFirst));
            const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
            const __m128i limit = _mm_set1_epi16(static_cast<short>(aSpan ^ 0x8000));
            for (; i + 16 <= stop; i += 16) {
                __m128i low;
                __m128i high;
                std::memcpy(&low, values + i, sizeof low);
                std::memcpy(&high, values + i + 8, sizeof high);
                low = _mm_xor_si128(_mm_sub_epi16(low, first), flip);
                high = _mm_xor_si128(_mm_sub_epi16(high, first), flip);
                // Two bits per value.
                uint32_t hits =
                    static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi16(low, limit))) |
                    static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi16(high, limit))) << 16;
                while (hits != 0) {
                    const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(hits)) / 2;
                    put(at, uint32_t{values[at]} - aFirst);
                    hits &= hits - 1;
                    hits &= hits - 1;
                }
            }
        }
#endif
        for (; i < stop; ++i) {
            const uint32_t slot = uint32_t{values[i]} - aFirst;
            if (slot < aSpan) {
                put(i, slot);
            }
        }
    }

    // Hands the occurrences of aValue, in the order met, to aSink in pieces of at most
    // aStaging.size() entries.
    template <typename TSink>
    void Stream(uint16_t aValue, std::vector<TIndexCol>& aStaging, TSink&& aSink) const
    {
        std::size_t filled = 0;
        std::size_t i = 0;
        uint32_t id = FirstID;
        for (const uint32_t end : RecordEnd) {
            uint32_t offset = 1;
            for (; i < end; ++i, offset += 8) {
                if (Kmers[i] == aValue) {
                    aStaging[filled++] = TIndexCol{id, offset};
                    if (filled == aStaging.size()) {
                        aSink(aStaging.data(), filled);
                        filled = 0;
                    }
                }
            }
            ++id;
        }
        if (filled > 0) {
            aSink(aStaging.data(), filled);
        }
    }
};

// A run file: the occurrences of one chunk, sorted by k-mer value, in the order met per value.
struct TKVIndex::TRun
{
    std::string FileName;
    std::vector<uint32_t> Counts;
};

// The two buffers in which run files and the index file are put together; kept for the whole
// build so that their pages are taken once.
struct TKVIndex::TBuffers
{
    TRawBuffer Memory[2];
};

namespace {

// Splits the k-mer values into ranges whose images (aBytes per value) fit in aLimit bytes; a
// value whose image alone is larger gets a range of its own, marked Streamed.
struct TRange
{
    uint32_t First;
    uint32_t Last; // exclusive
    uint64_t Bytes;
    bool Streamed;
};

template <typename TBytesOf> std::vector<TRange> PlanRanges(uint64_t aLimit, TBytesOf&& aBytesOf)
{
    std::vector<TRange> ranges;
    TRange current{0, 0, 0, false};
    for (uint32_t k = 0; k < IndexDirectoryLength; ++k) {
        const uint64_t bytes = aBytesOf(k);
        if (bytes > aLimit) {
            if (current.Last > current.First) {
                ranges.push_back(current);
            }
            ranges.push_back(TRange{k, k + 1, bytes, true});
            current = TRange{k + 1, k + 1, 0, false};
            continue;
        }
        if (current.Bytes + bytes > aLimit) {
            ranges.push_back(current);
            current = TRange{k, k, 0, false};
        }
        current.Last = k + 1;
        current.Bytes += bytes;
    }
    if (current.Last > current.First) {
        ranges.push_back(current);
    }
    return ranges;
}

constexpr std::size_t StagingEntries = std::size_t{1} << 17; // 1 MiB

} // namespace

TKVIndex::TKVIndex()
    : IndexLength(1)
    , fChunk(std::make_unique<TChunk>())
    , fBuffers(std::make_unique<TBuffers>())
    , fPairCodes(65536)
{
    for (uint16_t i = 0; i < kmerSize; ++i) {
        IndexLength *= 4;
    }
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            fPairCodes[first << 8 | second] =
                static_cast<uint8_t>(Bit8CharToBit2ByteIndexed(static_cast<char>(first)) * 4 +
                                     Bit8CharToBit2ByteIndexed(static_cast<char>(second)));
        }
    }
}

TKVIndex::~TKVIndex() = default;

void TKVIndex::AddDatabase(const std::string& aDBFileName)
{
    DatabaseFile.push_back(aDBFileName);
}

void TKVIndex::SetMemoryBudget(std::size_t aBytes)
{
    fMemoryBudget = std::max<std::size_t>(aBytes, std::size_t{64} << 10);
}

void TKVIndex::Report(const std::string& aString, TProgressStage aStage, double aFraction)
{
    if (fProgressEvent) {
        fProgressEvent(
            this, TProgress{aStage, aFraction, FormatTimeStamp(StopWatch.Elapsed()) + aString});
    }
}

bool TKVIndex::Start()
{
    StopWatch.Reset();
    StopWatch.Start();
    Report("Start indexing ...");
    if (DatabaseFile.empty()) {
        return true;
    }
    Report("Reading sequences ...");
    try {
        for (const std::string& fileName : DatabaseFile) {
            ThrowIfStopRequested(fStop);
            IndexDatabase(fileName);
        }
    } catch (const TStopRequested&) {
        // IndexDatabase has removed what it wrote on the way out.
        StopWatch.Stop();
        return false;
    }
    Report("Finished!");
    StopWatch.Stop();
    return true;
}

namespace {

// The database changed between the fingerprints taken before and after a build.
struct TDatabaseChanged
{
};

// Deletes the files of killed builds in the index folder aFolder (with trailing delimiter),
// which the caller holds the build lock of: every file named after a marker that a build made.
void RemoveMarkedFiles(const std::string& aFolder)
{
    const std::string folder = aFolder.substr(0, aFolder.size() - 1);
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    constexpr std::string_view MarkerEnd = ".kvbuild";
    for (const std::string& marker : names) {
        if (!EndsWith(marker, MarkerEnd)) {
            continue;
        }
        std::string text;
        if (!ReadSmallFile(aFolder + marker, 64 << 10, text) ||
            text.rfind(std::string(BuildMarkerMagic) + "\n", 0) != 0) {
            continue; // not a build's marker
        }
        const std::string base = marker.substr(0, marker.size() - MarkerEnd.size());
        for (const std::string& name : names) {
            const bool own =
                name == base + ".samples.idx" || name == base + ".kvidx.tmp" ||
                name == base + ".fingerprint.tmp" ||
                (name.size() > base.size() + 12 && name.rfind(base + ".run", 0) == 0 &&
                 EndsWith(name, ".idx.txt") &&
                 std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()) + 4,
                             name.end() - 8, [](char c) { return c >= '0' && c <= '9'; }));
            if (own) {
                ::unlink((aFolder + name).c_str());
            }
        }
        ::unlink((aFolder + marker).c_str());
    }
}

} // namespace

void RemoveFilesOfKilledBuilds(const std::string& aDBFileName)
{
    const std::string folder = ExtractFilePath(IndexFileNameOf(aDBFileName));
    const std::string indexFolder = folder + "idx/";
    struct stat info;
    if (::stat(indexFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    TFolderBuildLock lock(folder, TFolderBuildLock::TTryOnly{});
    if (lock.Held()) {
        RemoveMarkedFiles(indexFolder);
        ::rmdir(indexFolder.c_str()); // only when empty
    }
}

void TKVIndex::IndexDatabase(const std::string& aDBFileName)
{
    fRuns.clear();
    fRunCount = 0;
    Report("Processing: " + ExtractFileName(aDBFileName));

    // Look before touching any folder: a missing database must leave nothing behind. A pipe
    // would block here and could not be read a second time by a search.
    if (IsStreamFile(aDBFileName)) {
        throw TFileError(aDBFileName + ": is a pipe or device, not a file; a database must be a "
                                       "regular file because it gets an index");
    }
    TakeFingerprint(aDBFileName);
    CheckIndexNameIsFree(aDBFileName);

    const std::string indexFileName = IndexFileNameOf(aDBFileName);
    const std::string folder = ExtractFilePath(indexFileName);
    if (indexFileName != ChangeFileExt(aDBFileName, ".kvidx")) {
        MakeFolders(folder.substr(0, folder.size() - 1));
        Report("Index of " + ExtractFileName(aDBFileName) + ": " + indexFileName);
    }
    TFolderBuildLock lock(
        folder,
        [&] {
            Report("Waiting for another index build in " +
                   (folder.empty() ? std::string(".") : folder) + " to finish ...");
        },
        fStop);
    if (fSkipCurrent && IndexIsCurrent(aDBFileName)) {
        Report("Index is up to date: " + ExtractFileName(IndexFileNameOf(aDBFileName)));
        return;
    }
    constexpr int Attempts = 3;
    for (int attempt = 1;; ++attempt) {
        try {
            BuildOnce(aDBFileName, TakeFingerprint(aDBFileName));
            return;
        } catch (const TDatabaseChanged&) {
            if (attempt == Attempts) {
                throw TIndexError(aDBFileName + ": the file changed during each of " +
                                  std::to_string(Attempts) +
                                  " index builds; index it when it is no longer being written");
            }
            Report(ExtractFileName(aDBFileName) +
                   " changed while it was being indexed: indexing it again ...");
        }
    }
}

void TKVIndex::BuildOnce(const std::string& aDBFileName, const TDatabaseFingerprint& aBefore)
{
    SequenceIndex = 0;
    fRuns.clear();
    fRunCount = 0;
    SetFilePaths(aDBFileName);
    struct TCleanUp
    {
        TKVIndex& Owner;
        ~TCleanUp() { Owner.RemoveTemporaryFiles(); }
    } cleanUp{*this};
    InitializeDirectories();

    fChunk->ByteLimit = ChunkBudget();
    // Some sixteen stretches per full chunk to share out among the tasks.
    fChunk->SnapshotStep = std::max<std::size_t>(fChunk->ByteLimit / 2 / 16, 4096);
    fChunk->Clear(0);
    // Address space only: the pages are taken as the values arrive.
    fChunk->Kmers.reserve(fChunk->ByteLimit / 2 + 1);
    fChunk->RecordEnd.reserve(fChunk->ByteLimit / 4 + 1);

    TOutputFile positionFile(SEQUENCEIndexFileName);
    std::vector<int64_t> positions;
    positions.reserve(BreakCounter);
    int64_t SequenceFileReaderPosition = 0;
    {
        TSequentialSequenceFileReader reader(aDBFileName);
        if (reader.mySequenceType.empty() || reader.mySequenceType == "n.n.") {
            throw TFileError(reader.OpenError.empty()
                                 ? "Could not read or find file: " + aDBFileName
                                 : reader.OpenError);
        }
        if (reader.Encoding == TTextEncoding::UTF16BE ||
            reader.Encoding == TTextEncoding::UTF16LE) {
            throw TFormatError(aDBFileName + ": UTF-16 text cannot be indexed; save it as UTF-8");
        }
        // A search restarts decompression of a gzip database at these points.
        reader.KeepAccessPoints(AccessPointFileNameOf(IndexFileNameOf(aDBFileName)));
        if (reader.mySequenceType == "Unknown") {
            Report("No FASTA or FASTQ records in " + ExtractFileName(aDBFileName) +
                   ": the index holds no k-mers");
        }
        TSimpleSequenceSample sample;
        do {
            // A call that reads nothing must not file the previous record's k-mers again.
            sample.Name.clear();
            sample.SSSeq.clear();
            const int64_t SequenceFileReaderPositionNew = reader.ReadSample(sample);
            if (SequenceIndex == std::numeric_limits<uint32_t>::max()) {
                throw TIndexError(aDBFileName + ": more than 4,294,967,295 records; the index "
                                                "cannot number them");
            }
            ThrowIfStopRequested(fStop);
            Add_Sequence_kmers_to_Index(sample.SSSeq, SequenceIndex);
            positions.push_back(SequenceFileReaderPosition);
            if (positions.size() == BreakCounter) {
                // A gzip file tells its text size only at the end: its share of compressed
                // bytes read stands in.
                const double percent =
                    reader.Compression == TCompression::Gzip ? reader.Progress() * 100
                    : reader.myFileSize > 0
                        ? static_cast<double>(SequenceFileReaderPosition) / reader.myFileSize * 100
                        : 0.0;
                // With a point whatever the C locale says (the desktop app sets the user's).
                char text[32];
                const auto end =
                    std::to_chars(text, text + sizeof text, percent, std::chars_format::fixed, 1)
                        .ptr;
                Report("Indexing  " + std::string(text, end) + "%", TProgressStage::IndexReading,
                       percent / 100);
                positionFile.Write(positions.data(), positions.size() * sizeof(int64_t));
                ProcessMessages();
                positions.clear();
            }
            SequenceFileReaderPosition = SequenceFileReaderPositionNew;
            ++SequenceIndex;
        } while (SequenceFileReaderPosition >= 0);
    }
    positionFile.Write(positions.data(), positions.size() * sizeof(int64_t));
    positionFile.Close();

    UniteIndexFilesIntoOne(aDBFileName, SequenceIndex, aBefore);
}

void TKVIndex::SetFilePaths(const std::string& aSequenceFileName)
{
    const std::string indexFileName = IndexFileNameOf(aSequenceFileName);
    IndexBaseName = ExtractFileName(ChangeFileExt(indexFileName, ""));
    IndexBasePath = ExtractFilePath(indexFileName) + "idx/";
    SEQUENCEIndexFileName = IndexBasePath + IndexBaseName + ".samples.idx";
    Kmer_Database_FileName = IndexBasePath + IndexBaseName + ".kmeres.db";
    IndexTempFileName = IndexBasePath + IndexBaseName + ".kvidx.tmp";
    FingerprintTempFileName = IndexBasePath + IndexBaseName + ".fingerprint.tmp";
    // Named for completeness, never written and never deleted: it may be the user's.
    DiagonalsFileName = ChangeFileExt(aSequenceFileName, ".diagonals");
}

void TKVIndex::InitializeDirectories()
{
    const std::string folder = IndexBasePath.substr(0, IndexBasePath.size() - 1);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw TFileError(folder + ": cannot create the index folder: " + ErrorText(errno));
    }
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw TFileError(folder + ": cannot create the index folder: a file of that name exists");
    }
    Report("Deleting existing index and files ...");
    // The folder lock is held, so every marked build file in here is left over from a killed
    // build.
    RemoveMarkedFiles(IndexBasePath);
    const std::string marker = IndexBasePath + IndexBaseName + ".kvbuild";
    for (const std::string& own :
         {SEQUENCEIndexFileName, IndexTempFileName, FingerprintTempFileName, marker}) {
        struct stat existing;
        if (::lstat(own.c_str(), &existing) == 0) {
            throw TIndexError(own +
                              ": a file of this name exists that no index build made; it "
                              "is left alone: move it away to index " +
                              ExtractFileName(IndexBaseName));
        }
    }
    const int handle = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (handle < 0) {
        throw TFileError(marker + ": cannot create: " + ErrorText(errno));
    }
    BuildMarkerFileName = marker;
    const std::string text = std::string(BuildMarkerMagic) + "\n";
    const bool written =
        ::write(handle, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::close(handle);
    if (!written) {
        throw TFileError(marker + ": write error: " + ErrorText(error));
    }
}

void TKVIndex::Add_Sequence_kmers_to_Index(const std::string& aSequence, uint32_t asID)
{
    TChunk& chunk = *fChunk;
    if (asID != chunk.FirstID + chunk.RecordEnd.size()) {
        throw std::logic_error("k-mers must be added record by record, in ID order");
    }
    if (aSequence.size() > std::numeric_limits<uint32_t>::max()) {
        throw TIndexError("record " + std::to_string(asID) +
                          " is longer than 4,294,967,295 letters; the index cannot hold its "
                          "offsets");
    }
    const std::size_t count = aSequence.size() / kmerSize;
    const std::size_t first = chunk.Kmers.size();
    if (first + count > std::numeric_limits<uint32_t>::max()) {
        Flush();
        Add_Sequence_kmers_to_Index(aSequence, asID);
        return;
    }
    chunk.Kmers.resize(first + count);
    uint16_t* out = chunk.Kmers.data() + first;
    uint32_t* counts = chunk.Counts.data();
    const auto* letters = reinterpret_cast<const unsigned char*>(aSequence.data());
    const uint8_t* pair = fPairCodes.data();
    for (std::size_t j = 0; j < count; ++j, letters += 8) {
        const uint16_t kmerVal = static_cast<uint16_t>(
            (pair[letters[0] << 8 | letters[1]] << 12) | (pair[letters[2] << 8 | letters[3]] << 8) |
            (pair[letters[4] << 8 | letters[5]] << 4) | pair[letters[6] << 8 | letters[7]]);
        out[j] = kmerVal;
        ++counts[kmerVal];
    }
    chunk.RecordEnd.push_back(static_cast<uint32_t>(chunk.Kmers.size()));
    chunk.TakeSnapshotWhenDue();
    if (chunk.Bytes() >= chunk.ByteLimit) {
        Flush();
    }
}

void TKVIndex::Flush()
{
    TChunk& chunk = *fChunk;
    const uint32_t nextID = chunk.FirstID + static_cast<uint32_t>(chunk.RecordEnd.size());
    if (chunk.Kmers.empty()) {
        chunk.Clear(nextID);
        return;
    }
    TRun run;
    run.FileName =
        IndexBasePath + IndexBaseName + ".run" + std::to_string(fRuns.size() + 1) + ".idx.txt";
    run.Counts = chunk.Counts;
    // Created before it is listed for deletion: a file of that name that is not ours stays.
    TBlockWriter file(run.FileName, fBuffers->Memory, BufferCapacity());
    fRuns.push_back(run);
    fRunCount = static_cast<uint32_t>(fRuns.size());

    const auto ranges =
        PlanRanges(file.Capacity(), [&](uint32_t k) { return uint64_t{chunk.Counts[k]} * 8; });
    std::vector<char*> cursors;
    std::vector<TIndexCol> staging;
    for (const TRange& range : ranges) {
        ThrowIfStopRequested(fStop);
        if (range.Streamed) {
            staging.resize(StagingEntries);
            chunk.Stream(static_cast<uint16_t>(range.First), staging,
                         [&](const TIndexCol* aEntries, std::size_t aCount) {
                             file.Write(aEntries, aCount * sizeof(TIndexCol));
                         });
            continue;
        }
        const std::size_t bytes = static_cast<std::size_t>(range.Bytes);
        char* next = file.Prepare(bytes);
        cursors.resize(range.Last - range.First);
        for (uint32_t k = range.First; k < range.Last; ++k) {
            cursors[k - range.First] = next;
            next += std::size_t{chunk.Counts[k]} * sizeof(TIndexCol);
        }
        ScatterInParallel(chunk, range.First, cursors);
        file.Commit(bytes);
        ProcessMessages();
    }
    file.Finish(false);
    chunk.Clear(nextID);
}

std::size_t TKVIndex::BufferCapacity() const
{
    // What the chunk leaves of the budget, in two buffers: the fewer and larger the images, the
    // fewer passes over the chunk. Capped, since fresh pages cost time too, and the scatter
    // into a smaller image stays closer to the caches.
    const std::size_t chunk = std::min(fChunk->PeakBytes(), fMemoryBudget / 2);
    return std::min((fMemoryBudget - chunk) / 2, fMemoryBudget / 6);
}

void TKVIndex::ScatterInParallel(const TChunk& aChunk,
                                 uint32_t aFirst,
                                 std::vector<char*>& aCursors)
{
    const uint32_t span = static_cast<uint32_t>(aCursors.size());
    const std::size_t records = aChunk.RecordEnd.size();
    const std::size_t tasks = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // Each task takes a stretch of records that begins at a snapshot, so that it knows how many
    // occurrences of each value the stretches before it put in front of its own.
    std::vector<const TChunk::TSnapshot*> starts;
    for (std::size_t t = 1; t < tasks; ++t) {
        const std::size_t share = aChunk.Kmers.size() * t / tasks;
        const TChunk::TSnapshot* best = nullptr;
        for (const TChunk::TSnapshot& snapshot : aChunk.Snapshots) {
            const std::size_t at = aChunk.RecordEnd[snapshot.Record - 1];
            if (!best || (at > share ? at - share : share - at) <
                             (aChunk.RecordEnd[best->Record - 1] > share
                                  ? aChunk.RecordEnd[best->Record - 1] - share
                                  : share - aChunk.RecordEnd[best->Record - 1])) {
                best = &snapshot;
            }
        }
        if (best && (starts.empty() || best->Record > starts.back()->Record)) {
            starts.push_back(best);
        }
    }
    if (starts.empty()) {
        aChunk.Scatter(aFirst, aCursors.data(), span, 0, records);
        return;
    }
    std::vector<std::vector<char*>> cursors(starts.size());
    for (std::size_t t = 0; t < starts.size(); ++t) {
        cursors[t].resize(span);
        for (uint32_t slot = 0; slot < span; ++slot) {
            cursors[t][slot] =
                aCursors[slot] == nullptr
                    ? nullptr
                    : aCursors[slot] +
                          std::size_t{starts[t]->Counts[aFirst + slot]} * sizeof(TIndexCol);
        }
    }
    TTaskPool pool;
    for (std::size_t t = 0; t < starts.size(); ++t) {
        const std::size_t end = t + 1 < starts.size() ? starts[t + 1]->Record : records;
        pool.Run([&aChunk, &cursors, t, aFirst, span, begin = starts[t]->Record, end] {
            aChunk.Scatter(aFirst, cursors[t].data(), span, begin, end);
        });
    }
    aChunk.Scatter(aFirst, aCursors.data(), span, 0, starts.front()->Record);
    pool.Wait();
}

void TKVIndex::UniteIndexFilesIntoOne(const std::string& aSequenceFileName,
                                      uint32_t aSequenceCount,
                                      const TDatabaseFingerprint& aBefore)
{
    Report("Building index ...");
    const std::string indexFileName = IndexFileNameOf(aSequenceFileName);
    TChunk& chunk = *fChunk;

    // Totals per k-mer value and the directory.
    std::vector<uint64_t> totals(IndexDirectoryLength, 0);
    for (uint32_t k = 0; k < IndexDirectoryLength; ++k) {
        uint64_t total = chunk.Counts[k];
        for (const TRun& run : fRuns) {
            total += run.Counts[k];
        }
        if (total > std::numeric_limits<uint32_t>::max()) {
            throw TIndexError(aSequenceFileName + ": k-mer value " + std::to_string(k) +
                              " occurs more than 4,294,967,295 times; the index cannot count it");
        }
        totals[k] = total;
    }
    const std::u16string storedName = Utf8ToUtf16(aSequenceFileName);
    if (storedName.size() > MaxStoredNameLength) {
        throw TIndexError(aSequenceFileName + ": the file name is too long to be stored in the "
                                              "index");
    }
    const int64_t positionBytes = int64_t{aSequenceCount} * 8;
    if (GetFileSize(SEQUENCEIndexFileName) != positionBytes) {
        throw TFileError(SEQUENCEIndexFileName + ": holds " +
                         std::to_string(GetFileSize(SEQUENCEIndexFileName)) + " bytes instead of " +
                         std::to_string(positionBytes));
    }

    std::string head;
    AppendUtf16(head, MagicString);
    AppendUint16(head, kmerSize);
    AppendUint32(head, aSequenceCount);
    AppendUint32(head, static_cast<uint32_t>(storedName.size()));
    AppendUtf16(head, storedName);
    AppendUint32(head, static_cast<uint32_t>(FormatIndicator.size()));
    AppendUtf16(head, FormatIndicator);
    AppendInt64(head, positionBytes);
    AppendInt64(head, -1); // the k-mer database file is never written
    const int64_t OffsetPart2 = static_cast<int64_t>(head.size());
    const int64_t OffsetPart3 = OffsetPart2 + positionBytes;
    int64_t OffsetPart4 = OffsetPart3 + IndexDirectoryBytes;

    std::string directory;
    directory.reserve(static_cast<std::size_t>(IndexDirectoryBytes));
    for (uint32_t k = 0; k < IndexDirectoryLength; ++k) {
        AppendUint32(directory, static_cast<uint32_t>(totals[k]));
        AppendUint32(directory, 0);
        AppendInt64(directory, totals[k] > 0 ? OffsetPart4 : -1);
        if (totals[k] > 0) {
            OffsetPart4 += 4 + 8 * static_cast<int64_t>(totals[k]);
        }
    }

    TBlockWriter index(IndexTempFileName, fBuffers->Memory, BufferCapacity());
    index.Write(head.data(), head.size());
    {
        TFileStream positions(SEQUENCEIndexFileName, TFileStream::TMode::Read);
        std::vector<char> piece(std::size_t{4} << 20);
        for (;;) {
            const std::size_t got = positions.Read(piece.data(), piece.size());
            if (got == 0) {
                break;
            }
            index.Write(piece.data(), got);
            ThrowIfStopRequested(fStop);
        }
    }
    index.Write(directory.data(), directory.size());
    directory = std::string();

    // Part 4: for every value its count, then its occurrences from each run in turn and last
    // those still in memory, which is exactly the order in which they were met.
    std::vector<std::unique_ptr<TRunReader>> runs;
    const std::size_t runBuffer =
        fRuns.empty()
            ? 0
            : std::clamp<std::size_t>(fMemoryBudget / 32 / fRuns.size(), 64 << 10, 4 << 20);
    for (const TRun& run : fRuns) {
        runs.push_back(std::make_unique<TRunReader>(run.FileName, runBuffer));
    }
    const auto ranges = PlanRanges(index.Capacity(), [&](uint32_t k) {
        return totals[k] > 0 ? 4 + 8 * totals[k] : uint64_t{0};
    });
    std::vector<char*> cursors;
    std::vector<TIndexCol> staging;
    for (const TRange& range : ranges) {
        ThrowIfStopRequested(fStop);
        if (range.Streamed) {
            const uint32_t k = range.First;
            const uint32_t count = static_cast<uint32_t>(totals[k]);
            index.Write(&count, sizeof count);
            staging.resize(StagingEntries);
            for (std::size_t r = 0; r < runs.size(); ++r) {
                for (uint64_t left = fRuns[r].Counts[k]; left > 0;) {
                    const std::size_t n =
                        static_cast<std::size_t>(std::min<uint64_t>(left, staging.size()));
                    runs[r]->Read(staging.data(), n * sizeof(TIndexCol));
                    index.Write(staging.data(), n * sizeof(TIndexCol));
                    left -= n;
                }
            }
            chunk.Stream(static_cast<uint16_t>(k), staging,
                         [&](const TIndexCol* aEntries, std::size_t aCount) {
                             index.Write(aEntries, aCount * sizeof(TIndexCol));
                         });
            continue;
        }
        const std::size_t bytes = static_cast<std::size_t>(range.Bytes);
        char* next = index.Prepare(bytes);
        cursors.resize(range.Last - range.First);
        for (uint32_t k = range.First; k < range.Last; ++k) {
            if (totals[k] == 0) {
                cursors[k - range.First] = nullptr;
                continue;
            }
            const uint32_t count = static_cast<uint32_t>(totals[k]);
            std::memcpy(next, &count, sizeof count);
            next += sizeof count;
            for (std::size_t r = 0; r < runs.size(); ++r) {
                const std::size_t runBytes = std::size_t{fRuns[r].Counts[k]} * sizeof(TIndexCol);
                runs[r]->Read(next, runBytes);
                next += runBytes;
            }
            cursors[k - range.First] = next;
            next += std::size_t{chunk.Counts[k]} * sizeof(TIndexCol);
        }
        ScatterInParallel(chunk, range.First, cursors);
        index.Commit(bytes);
        ProcessMessages();
    }
    if (index.Position() != OffsetPart4) {
        throw std::logic_error("index size differs from its directory");
    }
    runs.clear();
    index.Finish(true);

    TFingerprintFile fingerprint;
    fingerprint.Database = TakeFingerprint(aSequenceFileName);
    if (!(fingerprint.Database == aBefore)) {
        throw TDatabaseChanged();
    }
    struct stat indexInfo;
    if (::stat(IndexTempFileName.c_str(), &indexInfo) != 0) {
        throw TFileError(IndexTempFileName + ": cannot read: " + ErrorText(errno));
    }
    fingerprint.Index = {indexInfo.st_size, Nanoseconds(indexInfo.st_mtim)};
    {
        const std::string text = FingerprintText(fingerprint);
        TOutputFile file(FingerprintTempFileName);
        file.Write(text.data(), text.size());
        file.Close(true);
    }
    const std::string fingerprintFileName = FingerprintFileNameOf(aSequenceFileName);
    CheckIndexNameIsFree(aSequenceFileName);
    CheckReplaceable(indexFileName, Utf16Magic(), "an index file");
    CheckReplaceable(fingerprintFileName, std::string(FingerprintMagic), "a fingerprint file");
    // A build killed between the two renames leaves the new index with the old fingerprint file,
    // whose index lines then describe another index: it is ignored.
    if (::rename(IndexTempFileName.c_str(), indexFileName.c_str()) != 0) {
        throw TFileError(indexFileName +
                         ": cannot put the new index in place: " + ErrorText(errno));
    }
    if (::rename(FingerprintTempFileName.c_str(), fingerprintFileName.c_str()) != 0) {
        throw TFileError(fingerprintFileName + ": cannot put it in place: " + ErrorText(errno));
    }
    const std::string folder = ExtractFilePath(indexFileName);
    const int folderHandle =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderHandle >= 0) {
        ::fsync(folderHandle);
        ::close(folderHandle);
    }
}

void TKVIndex::RemoveTemporaryFiles()
{
    for (const TRun& run : fRuns) {
        ::unlink(run.FileName.c_str());
    }
    fRuns.clear();
    // Files of these names are this build's only when it made its marker.
    if (!BuildMarkerFileName.empty()) {
        ::unlink(SEQUENCEIndexFileName.c_str());
        ::unlink(IndexTempFileName.c_str());
        ::unlink(FingerprintTempFileName.c_str());
        // Last: without it the files above would no longer be recognisable as this build's.
        ::unlink(BuildMarkerFileName.c_str());
        BuildMarkerFileName.clear();
    }
    if (!IndexBasePath.empty()) {
        ::rmdir(IndexBasePath.substr(0, IndexBasePath.size() - 1).c_str()); // only when empty
    }
    // Give the memory back between databases.
    fChunk = std::make_unique<TChunk>();
    fBuffers = std::make_unique<TBuffers>();
}
