/*
 * Keeps index builds that share a database folder from running at the same time, and clears away
 * the files of builds that were killed. TFolderBuildLock first enters the folder in a table shared
 * by all threads of this process, then takes an exclusive flock on a handle to the folder itself.
 * Release closes that handle and erases the table entry, in that order, and wakes every thread
 * that waits on the table. The table is keyed by device and inode. The marker functions rely on
 * that lock: only a caller holding it may delete files named after a marker.
 */
#include "index/KV_BuildFolder.h"

#include "index/KV_IndexFileIO.h"
#include "index/KV_IndexLocation.h"
#include "platform/KV_Platform.h"
#include "sequence/KV_FileHelper.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Guards gLockOwners, and is what gLockReleased waits with.
std::mutex gLockMutex;
std::condition_variable gLockReleased;
// Maps each folder (device and inode) to the thread that holds its build lock; an entry exists
// exactly while some TFolderBuildLock has fRegistered set for it.
std::map<TFolderBuildLock::TFolderKey, std::thread::id> gLockOwners;

bool EndsWith(std::string_view aText, std::string_view aEnd)
{
    // A suffix longer than the text never matches, so the substr offset cannot go below zero.
    return aText.size() >= aEnd.size() && aText.substr(aText.size() - aEnd.size()) == aEnd;
}

} // namespace

// The in-process table is taken before the flock, so threads of this process queue on the
// condition variable and only one of them at a time polls the flock. The waited flag makes aOnWait
// run at most once over both waits.
TFolderBuildLock::TFolderBuildLock(const std::string& aFolder,
                                   const std::function<void()>& aOnWait,
                                   const TStopToken& aStop)
{
    Open(aFolder);
    try {
        bool waited = false;
        {
            std::unique_lock lock(gLockMutex);
            auto owner = gLockOwners.find(fKey);
            // Waiting here could never end, because the entry belongs to this very thread.
            if (owner != gLockOwners.end() && owner->second == std::this_thread::get_id()) {
                throw TIndexError(fFolder +
                                  ": an index is already being built in this folder on this "
                                  "thread; start again when that build has finished");
            }
            if (owner != gLockOwners.end()) {
                // aOnWait runs without the mutex held, so it may report or throw without blocking
                // threads that release a lock.
                lock.unlock();
                aOnWait();
                waited = true;
                lock.lock();
                // wait_for returns false when PollInterval passes with the key still taken; the
                // loop then handles messages and the stop request outside the mutex before waiting
                // again.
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
        // Another process may hold the folder; flock is tried without blocking and retried every
        // PollInterval, so stop requests are still seen.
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
        // Closes the handle and drops the table entry if it was made, so a throw from aOnWait,
        // ProcessMessages or the stop check leaves no trace.
        Release();
        throw;
    }
}

TFolderBuildLock::TFolderBuildLock(const std::string& aFolder, TTryOnly)
{
    Open(aFolder);
    {
        std::lock_guard lock(gLockMutex);
        if (gLockOwners.count(fKey) != 0) {
            // After Release fHandle is -1, so Held() reports false; nothing is waited for.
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

void TFolderBuildLock::Open(const std::string& aFolder)
{
    // An empty folder name stands for the current folder.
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
    // Two spellings of one folder, such as "a/" and "./a/", give the same key and so the same
    // table entry.
    fKey = {info.st_dev, info.st_ino};
}

bool TFolderBuildLock::TryFlock()
{
    // A signal that interrupts flock is retried; only the result of a call that was not
    // interrupted counts.
    for (;;) {
        if (::flock(fHandle, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EINTR) {
            // Returns false only when the lock is busy elsewhere; any other error counts as
            // success, and the in-process table alone keeps builds apart.
            return errno != EWOULDBLOCK;
        }
    }
}

void TFolderBuildLock::Release()
{
    if (fHandle >= 0) {
        ::close(fHandle); // releases the flock
        fHandle = -1;
    }
    if (fRegistered) {
        std::lock_guard lock(gLockMutex);
        gLockOwners.erase(fKey);
        fRegistered = false;
        // Every waiting constructor wakes and rechecks its own key.
        gLockReleased.notify_all();
    }
}

void WriteBuildMarker(const std::string& aMarkerFileName)
{
    const int handle =
        ::open(aMarkerFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (handle < 0) {
        throw TFileError(aMarkerFileName + ": cannot create: " + ErrorText(errno));
    }
    const std::string text = std::string(BuildMarkerMagic) + "\n";
    const bool written =
        ::write(handle, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // errno is saved before close can overwrite it.
    const int error = errno;
    ::close(handle);
    if (!written) {
        ::unlink(aMarkerFileName.c_str());
        throw TFileError(aMarkerFileName + ": write error: " + ErrorText(error));
    }
}

void RemoveMarkedFiles(const std::string& aFolder)
{
    // Strips the trailing delimiter for opendir. All names are read first, so deleting files does
    // not disturb the directory scan.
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
        // A marker larger than 64 KiB, unreadable, or lacking the magic line at its start is not a
        // build's and its name is skipped.
        if (!ReadSmallFile(aFolder + marker, 64 << 10, text) ||
            text.rfind(std::string(BuildMarkerMagic) + "\n", 0) != 0) {
            continue; // not a build's marker
        }
        const std::string base = marker.substr(0, marker.size() - MarkerEnd.size());
        for (const std::string& name : names) {
            // A run file is base + ".run" + digits + ".idx.txt"; the size test needs at least one
            // digit. For base "db", the name "db.run3.idx.txt" has 15 characters, more than 14,
            // and the range between offset 6 and 8 before the end is "3".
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

void RemoveFilesOfKilledBuilds(const std::string& aDBFileName)
{
    const std::string folder = ExtractFilePath(IndexFileNameOf(aDBFileName));
    const std::string indexFolder = folder + "idx/";
    struct stat info;
    // Without an idx folder no build left anything there.
    if (::stat(indexFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    // Try-only: when a build in this or another process holds the folder, its files are live and
    // nothing is removed.
    TFolderBuildLock lock(folder, TFolderBuildLock::TTryOnly{});
    if (lock.Held()) {
        RemoveMarkedFiles(indexFolder);
        ::rmdir(indexFolder.c_str()); // only when empty
    }
}
