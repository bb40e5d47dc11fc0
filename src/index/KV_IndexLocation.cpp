/*
 * Decides where a database's index and fingerprint files go, and refuses an index name that would
 * be the database itself. SetIndexFolder stores the chosen folder in a mutex-guarded global, and
 * IndexFileNameOf copies it on each call. With no folder set, the index goes beside the database
 * unless that folder is not writable. In that case it goes to the per-user cache, with a name made
 * distinct by a hash of the database's expanded path. CheckIndexNameIsFree compares both derived
 * names with the database.
 */
#include "index/KV_IndexLocation.h"

#include "platform/KV_Platform.h"
#include "sequence/KV_FileHelper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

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

// Lowercase hexadecimal of the SHA-256 digest from OpenSSL's one-shot EVP_Digest. The 32 digest
// bytes give 64 characters.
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

} // namespace

void MakeFolders(const std::string& aFolder)
{
    // Calls mkdir on each prefix ending before a '/' and on the whole path, accepting those that
    // already exist. Starting at 1 skips the empty prefix of an absolute path: for "/a/b" it makes
    // "/a", then "/a/b".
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

void SetIndexFolder(const std::string& aFolder)
{
    // The trailing '/' is what IndexFileNameOf relies on when it appends a file name. The folder
    // itself is created without it.
    const std::string folder = WithDelimiter(aFolder.empty() ? aFolder : ExpandFileName(aFolder));
    if (!folder.empty()) {
        MakeFolders(folder.substr(0, folder.size() - 1));
    }
    // The lock covers only the assignment, so folder creation runs outside it.
    std::lock_guard lock(gIndexFolderMutex);
    gIndexFolder = folder;
}

std::string UserCacheIndexFolder()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // Relative or empty values are ignored.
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
        // Stays beside the database when its folder is writable, when access fails for a reason
        // other than EACCES or EROFS, or when an index already exists there.
        if (::access(dbFolder.empty() ? "." : dbFolder.c_str(), W_OK) == 0 ||
            (errno != EACCES && errno != EROFS) || FileExists(beside)) {
            return beside;
        }
        folder = UserCacheIndexFolder();
        if (folder.empty()) {
            return beside;
        }
    }
    // The name is the database's file name with an empty extension, a dash, the first 16
    // hexadecimal digits of the hash of the expanded path, then ".kvidx".
    return folder + ExtractFileName(ChangeFileExt(aDBFileName, "")) + "-" +
           Sha256Hex(ExpandFileName(aDBFileName)).substr(0, 16) + ".kvidx";
}

std::string FingerprintFileNameOf(const std::string& aDBFileName)
{
    return IndexFileNameOf(aDBFileName) + ".fingerprint";
}

namespace {

bool SameFile(const std::string& aFirst, const std::string& aSecond)
{
    // Identical strings match without touching the disk. Otherwise both files must exist and share
    // device and inode, so another spelling of the path or a hard link also matches.
    if (aFirst == aSecond) {
        return true;
    }
    struct stat first;
    struct stat second;
    return ::stat(aFirst.c_str(), &first) == 0 && ::stat(aSecond.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Throws unless aFileName is missing, empty or starts with aMagic: only then may a build put its

} // namespace

void CheckIndexNameIsFree(const std::string& aDBFileName)
{
    // Both the index name and the fingerprint name are tested, since a build writes both.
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
