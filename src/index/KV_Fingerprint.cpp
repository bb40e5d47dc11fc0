/*
 * Takes, writes, reads and checks the fingerprints that tie an index to its database.
 * TakeFingerprint opens the database without blocking, records its size, modification time, device
 * and inode from fstat, and hashes sampled blocks with SHA-256 through OpenSSL's EVP interface.
 * FingerprintText and ParseFingerprint turn a TFingerprintFile into its eight text lines and back.
 * CheckIndexState compares the index file's stat with the index lines of the fingerprint file
 * beside it; when they match, it takes a fresh fingerprint of the database and compares it field
 * by field, and otherwise it falls back to comparing modification times.
 */
#include "index/KV_Fingerprint.h"

#include "index/KV_IndexFileIO.h"
#include "index/KV_IndexLocation.h"
#include "platform/KV_Platform.h"
#include "sequence/KV_FileHelper.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Seconds are widened to 64 bits before the multiplication, which holds nanoseconds up to about
// the year 2262; 1 s and 500,000,000 ns give 1,500,000,000.
int64_t Nanoseconds(const timespec& aTime)
{
    return int64_t{aTime.tv_sec} * 1'000'000'000 + aTime.tv_nsec;
}

namespace {

// Reads exactly aCount bytes at aPosition; false when the file ends first.
bool ReadBlock(int aHandle, int64_t aPosition, unsigned char* aBuffer, std::size_t aCount)
{
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues from done; it retries after a
    // signal interruption and treats 0 (end of file) or another error as a short file.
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

// Succeeds only when from_chars consumes the whole text: an empty view, a leading '+', trailing
// characters (as in "12 ") or a value out of range for T all fail.
template <typename T> bool ParseNumber(std::string_view aText, T& aValue)
{
    const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
    return error == std::errc() && end == aText.data() + aText.size();
}

} // namespace

// Eight newline-terminated lines in the fixed order ParseFingerprint reads by position; changing
// the order or a key makes fingerprint files already written unreadable.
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

bool ParseFingerprint(std::string_view aText, TFingerprintFile& aFile)
{
    std::vector<std::string_view> lines;
    // A last line without its newline refuses the whole text, so a file cut short in the middle of
    // a line does not parse.
    while (!aText.empty()) {
        const std::size_t end = aText.find('\n');
        if (end == std::string_view::npos) {
            return false;
        }
        lines.push_back(aText.substr(0, end));
        aText.remove_prefix(end + 1);
    }
    // Exactly eight lines with the magic first; an extra blank line at the end makes nine and
    // fails.
    if (lines.size() != 8 || lines[0] != FingerprintMagic) {
        return false;
    }
    // Returns the part after "key " on the given line, or an empty view when the line does not
    // start with the key and a space, which then fails its check; "index-size 4096" yields "4096".
    const auto value = [&](std::size_t aLine, std::string_view aKey) -> std::string_view {
        const std::string_view line = lines[aLine];
        if (line.size() <= aKey.size() || line.substr(0, aKey.size()) != aKey ||
            line[aKey.size()] != ' ') {
            return {};
        }
        return line.substr(aKey.size() + 1);
    };
    TDatabaseFingerprint& db = aFile.Database;
    // The hash's only check is its length of 64 characters, which an empty value from a wrong key
    // fails.
    db.SampleHash = std::string(value(5, "database-sample-sha256"));
    // Fields are assigned as they parse, so aFile may be partly filled when false is returned.
    return ParseNumber(value(1, "database-size"), db.Size) &&
           ParseNumber(value(2, "database-modified-ns"), db.ModifiedNs) &&
           ParseNumber(value(3, "database-device"), db.Device) &&
           ParseNumber(value(4, "database-inode"), db.Inode) && db.SampleHash.size() == 64 &&
           ParseNumber(value(6, "index-size"), aFile.Index.Size) &&
           ParseNumber(value(7, "index-modified-ns"), aFile.Index.ModifiedNs);
}

TDatabaseFingerprint TakeFingerprint(const std::string& aDBFileName)
{
    // Non-blocking: opening a FIFO without a writer would wait for ever.
    int handle = -1;
    do {
        handle = ::open(aDBFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (handle < 0 && errno == EINTR);
    struct stat info;
    // A FIFO, directory or device is refused through S_ISREG before any byte is read.
    if (handle < 0 || ::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        // errno is saved before close can change it; the cause goes into the message only when the
        // open itself failed for a reason other than a missing file.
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
        // inner is the span over which the inner blocks' starts are spread, less one block so that
        // the last ends before the tail block. For 2,097,152 bytes inner is 1,961,984; the first
        // inner block starts at 65,536 + 59,454 = 124,990 and the 32nd at 1,968,065, ending at
        // 1,972,161, before the tail block at 2,031,616.
        const int64_t inner = print.Size - 2 * EdgeBlock - InnerBlock;
        for (int64_t i = 1; i <= InnerBlocks; ++i) {
            blocks.emplace_back(EdgeBlock + inner * i / (InnerBlocks + 1), InnerBlock);
        }
        blocks.emplace_back(print.Size - EdgeBlock, EdgeBlock);
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // good carries any failure through the later steps, so the context and the handle are released
    // below before anything is thrown.
    bool good = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    // One buffer serves every block: the whole file when it is small, else 1 MiB, more than any
    // sampled block. An empty file gives a single block of length 0, for which ReadBlock returns
    // true at once and nothing is hashed.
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
    // Each digest byte becomes two lowercase hexadecimal digits, high half first (byte 0xa7 gives
    // "a7"); SHA-256's 32 bytes give the 64 characters ParseFingerprint requires.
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
    // Without an index file every flag stays false; without a readable database the index exists
    // but is not current and has no reason.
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
    // A fingerprint file that is missing, unreadable or over 4096 bytes is treated as absent and
    // falls through to the time-stamp test.
    if (ReadSmallFile(fingerprintFileName, 4096, text)) {
        TFingerprintFile recorded;
        // A fingerprint file that exists but does not parse makes the index outdated instead of
        // falling back to time stamps.
        if (!ParseFingerprint(text, recorded)) {
            state.HasFingerprint = true;
            return outdated("its fingerprint file " + ExtractFileName(fingerprintFileName) +
                            " cannot be read");
        }
        // The recorded index lines must match the index file's present size and modification time;
        // otherwise the fingerprint file belongs to another index and the time-stamp test decides.
        if (recorded.Index == TIndexIdentity{index.st_size, Nanoseconds(index.st_mtim)}) {
            state.HasFingerprint = true;
            const TDatabaseFingerprint& was = recorded.Database;
            TDatabaseFingerprint now;
            try {
                now = TakeFingerprint(aDBFileName);
            } catch (const TFileError&) {
                return outdated(name + " cannot be read");
            }
            // The first difference found decides the reason the user sees: size, then file
            // identity, then time stamp, then the sampled hash.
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
    // An index whose time stamp equals the database's counts as current; only a strictly older one
    // gets a reason.
    if (!state.Current) {
        state.Reason = ExtractFileName(indexFileName) + " is older than " + name;
    }
    return state;
}

bool IndexIsCurrent(const std::string& aDBFileName)
{
    return CheckIndexState(aDBFileName).Current;
}
