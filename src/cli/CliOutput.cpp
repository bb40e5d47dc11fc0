/*
 * Implements TOutputTarget. Open resolves the name to one of three cases: a descriptor this
 * process already holds, a non-regular file written in place, or a regular file replaced through a
 * uniquely named temporary beside it. Write fills a buffer that Flush drains, and Commit syncs the
 * temporary, renames it into place and syncs its folder. The destructor calls Discard unless
 * Commit finished, cutting an in-place regular file back to its old length or unlinking the
 * temporary. Temporary names stay on the interrupt cleanup list from creation until rename or
 * Discard. The calls go Open, then Writes and Flushes, then Commit.
 */
#include "cli/CliOutput.h"

#include "cli/CliSignals.h"
#include "platform/KV_Platform.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Write flushes only once the buffer has reached this size, so the buffer can hold more than 65536
// bytes for a moment after a large Write.
constexpr std::size_t BufferSize = 1 << 16;
// As many symbolic links as the kernel follows in one path.
constexpr int MaxLinkHops = 40;

// The descriptor that aPath names when it is one of this process's own open descriptors
// ("/dev/stdout", "/dev/fd/3", "/proc/self/fd/3"); -1 otherwise.
int OwnDescriptor(const std::string& aPath)
{
    if (aPath == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (aPath == "/dev/stderr") {
        return STDERR_FILENO;
    }
    // The pid form matches only this process's id; "/proc/<other pid>/fd/3" falls through and is
    // treated as an ordinary path.
    const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                    "/proc/" + std::to_string(::getpid()) + "/fd/"};
    for (const std::string& prefix : prefixes) {
        if (aPath.size() > prefix.size() && aPath.compare(0, prefix.size(), prefix) == 0) {
            int number = -1;
            const char* begin = aPath.data() + prefix.size();
            const char* end = aPath.data() + aPath.size();
            const auto result = std::from_chars(begin, end, number);
            // The whole rest must be a decimal int: "/dev/fd/3x" or a number out of int range
            // gives -1.
            return result.ec == std::errc() && result.ptr == end ? number : -1;
        }
    }
    return -1;
}

// Keeps the trailing slash so a relative link target can be appended directly: "out/hits.tsv"
// gives "out/", a bare "hits.tsv" gives "" (the current folder).
std::string FolderOf(const std::string& aPath)
{
    const auto slash = aPath.rfind('/');
    return slash == std::string::npos ? std::string() : aPath.substr(0, slash + 1);
}

// Identity by device and inode, so hard links and different spellings of one path compare equal.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string UniqueTempName(const std::string& aFileName)
{
    // The pid and a per-process counter keep targets in this process and in other processes from
    // sharing a temporary name; O_EXCL in Open refuses a name that exists anyway.
    static std::atomic<unsigned> counter{0};
    return aFileName + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
}

} // namespace

// "-" becomes the empty name, which Open treats as standard output.
TOutputTarget::TOutputTarget(const std::string& aName, const std::string& aOption)
    : fName(aName == "-" ? std::string() : aName)
    , fOption(aOption)
    , fDisplayName(fName.empty() ? "standard output" : fName)
{
}

TOutputTarget::~TOutputTarget()
{
    // Also runs when an exception unwinds through the owner, so partial output is undone without
    // an explicit call.
    if (!fCommitted) {
        Discard();
    }
}

void TOutputTarget::Fail(const char* aWhat, int aError) const
{
    throw TFileError(fDisplayName + ": " + aWhat + ": " + std::strerror(aError));
}

void TOutputTarget::Open(const std::vector<std::string>& aInputs)
{
    // Follows the name to what it finally stands for: an open descriptor, a file that is not
    // regular, or a regular file (existing or new) that is replaced.
    std::string path = fName;
    int descriptor = fName.empty() ? STDOUT_FILENO : -1;
    bool inPlace = fName.empty();
    // Each pass resolves one symbolic link. The loop leaves with an own descriptor, with inPlace
    // set for a non-regular file, or with path naming a regular or not-yet-existing file to
    // replace.
    for (int hop = 0; !inPlace; ++hop) {
        descriptor = OwnDescriptor(path);
        if (descriptor >= 0) {
            inPlace = true;
            break;
        }
        struct stat info;
        // lstat rather than stat, so a link is followed here; the link itself then survives while
        // its target is replaced.
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                Fail("cannot open", errno);
            }
            // A missing name, including a dangling link's target, becomes a new file created at
            // path.
            break;
        }
        if (S_ISLNK(info.st_mode)) {
            if (hop == MaxLinkHops) {
                Fail("cannot open", ELOOP);
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
            if (length < 0) {
                Fail("cannot open", errno);
            }
            target.resize(static_cast<std::size_t>(length));
            // readlink does not terminate its result, hence the resize. A relative target is read
            // against the link's folder: link "out/res" pointing to "data.tsv" gives
            // "out/data.tsv".
            path = !target.empty() && target[0] == '/' ? target : FolderOf(path) + target;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            Fail("cannot write", EISDIR);
        }
        // Character devices, FIFOs and sockets are written in place; a regular file goes through a
        // temporary.
        inPlace = !S_ISREG(info.st_mode);
        break;
    }

    struct stat target = {};
    bool exists = false;
    if (inPlace && descriptor >= 0) {
        // The copy is numbered 3 or above with close-on-exec, so closing fHandle never closes the
        // process's own standard output; the read-only check turns a late write failure into an
        // early one.
        fHandle = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
        if (fHandle < 0) {
            Fail("cannot write", errno);
        }
        if ((::fcntl(fHandle, F_GETFL) & O_ACCMODE) == O_RDONLY) {
            Fail("cannot write", EBADF);
        }
    } else if (inPlace) {
        // A FIFO without a reader refuses a non-blocking open (ENXIO) instead of blocking.
        for (;;) {
            // Retries every 20 ms until a reader opens the FIFO or an interrupt arrives;
            // afterwards O_NONBLOCK is cleared so writes block normally.
            fHandle = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (fHandle >= 0) {
                break;
            }
            if (errno != ENXIO && errno != EINTR) {
                Fail("cannot open", errno);
            }
            if (Interrupted()) {
                AcknowledgeInterrupt();
                throw TInterrupted();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::fcntl(fHandle, F_SETFL, ::fcntl(fHandle, F_GETFL) & ~O_NONBLOCK);
    }
    if (fHandle >= 0) {
        // Through a descriptor, only a regular file counts: a pipe or terminal skips the input
        // check and is never cut back.
        exists = ::fstat(fHandle, &target) == 0 && S_ISREG(target.st_mode);
    } else {
        // For a file to be replaced, anything at path counts; a missing file leaves exists false.
        exists = ::stat(path.c_str(), &target) == 0;
    }
    if (exists) {
        for (const std::string& input : aInputs) {
            struct stat info;
            // An input that cannot be stat'ed is skipped, not reported.
            if (::stat(input.c_str(), &info) == 0 && SameFile(info, target)) {
                throw TFileError(fName.empty()
                                     ? "standard output is " + input +
                                           ", a file this search uses; send the output elsewhere"
                                     : fOption + " " + fName + " is " + input +
                                           ", a file this search uses; choose another file");
            }
        }
    }
    if (fHandle >= 0) {
        if (exists) {
            // Standard output redirected to a file: what was there before is kept on failure.
            fInPlaceRegular = true;
            // In append mode writes land at the end, so the size is the starting length; otherwise
            // the current offset is. Example: `>> log` on a 1200-byte file gives 1200.
            const off_t at = (::fcntl(fHandle, F_GETFL) & O_APPEND) != 0
                                 ? target.st_size
                                 : ::lseek(fHandle, 0, SEEK_CUR);
            fStartLength = at < 0 ? 0 : at;
        }
        // In-place targets need no temporary and no rename.
        return;
    }

    fFinalName = path;
    fTempName = UniqueTempName(path);
    do {
        // O_EXCL makes creation fail on an existing name instead of writing into someone else's
        // file.
        fHandle = ::open(fTempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fHandle < 0 && errno == EINTR);
    if (fHandle < 0) {
        const int error = errno;
        // Cleared before Fail so Discard does not unlink a file this call never created.
        fTempName.clear();
        Fail("cannot create", error);
    }
    // Lets an interrupt remove the temporary; Commit and Discard take it off the list again.
    AddInterruptCleanupFile(fTempName);
    if (exists) {
        // The replacement keeps the replaced file's permissions, and its owner where allowed.
        ::fchmod(fHandle, target.st_mode & 07777);
        // The results of fchmod and fchown are ignored: a user who may not give the file away ends
        // up owning the replacement.
        [[maybe_unused]] const int ignored = ::fchown(fHandle, target.st_uid, target.st_gid);
    }
}

void TOutputTarget::Write(std::string_view aText)
{
    fBuffer.append(aText);
    if (fBuffer.size() >= BufferSize) {
        Flush();
    }
}

void TOutputTarget::Flush()
{
    std::size_t done = 0;
    // write may accept only part of the buffer, so the loop continues from the count already done.
    while (done < fBuffer.size()) {
        const ssize_t put = ::write(fHandle, fBuffer.data() + done, fBuffer.size() - done);
        if (put >= 0) {
            done += static_cast<std::size_t>(put);
            fWritten = true;
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == EAGAIN) {
            // A pipe whose reader is slow: wait for room, but not past a signal.
            if (error == EAGAIN) {
                // EAGAIN comes from a non-blocking descriptor, such as an inherited standard
                // output; polling avoids spinning until the reader catches up.
                WaitReadyOrInterrupted(fHandle, POLLOUT);
            }
            if (Interrupted()) {
                AcknowledgeInterrupt();
                throw TInterrupted();
            }
            continue;
        }
        fWritten = true; // a part may be on disk
        Fail("cannot write", error);
    }
    // Cleared only after every byte is out; a throw leaves the buffer as it was.
    fBuffer.clear();
}

void TOutputTarget::Commit()
{
    if (fCommitted) {
        return;
    }
    Flush();
    // Only a temporary is synced; devices, pipes and in-place files are not.
    if (!fTempName.empty()) {
        if (::fsync(fHandle) != 0) {
            Fail("cannot write", errno);
        }
    }
    const int handle = fHandle;
    // Reset before close so that Discard, after a failed close, does not close the number a second
    // time.
    fHandle = -1;
    if (::close(handle) != 0 && errno != EINTR) {
        const int error = errno;
        fHandle = -1;
        Fail("cannot write", error);
    }
    if (!fTempName.empty()) {
        // The temporary sits in the same folder, so rename replaces the final name in one step. On
        // failure fTempName stays set, and the destructor unlinks the temporary.
        if (::rename(fTempName.c_str(), fFinalName.c_str()) != 0) {
            Fail("cannot replace", errno);
        }
        RemoveInterruptCleanupFile(fTempName);
        fTempName.clear();
        const std::string folder = FolderOf(fFinalName);
        // Syncing the folder makes the rename itself durable; failures here are ignored.
        const int folderHandle =
            ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderHandle >= 0) {
            ::fsync(folderHandle);
            ::close(folderHandle);
        }
    }
    // Set only after every step has succeeded; any throw above leaves it false, so the destructor
    // discards.
    fCommitted = true;
}

void TOutputTarget::Discard() noexcept
{
    // Cuts back only if something was written. Example: standard output redirected to a 500-byte
    // file, 2000 bytes written, then a failure: the file returns to 500 bytes.
    if (fInPlaceRegular && fWritten && fHandle >= 0) {
        [[maybe_unused]] const int ignored = ::ftruncate(fHandle, fStartLength);
    }
    if (fHandle >= 0) {
        ::close(fHandle);
        fHandle = -1;
    }
    if (!fTempName.empty()) {
        ::unlink(fTempName.c_str());
        RemoveInterruptCleanupFile(fTempName);
        fTempName.clear();
    }
}
