#pragma once

#include "platform/KV_Progress.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The folder that index builds share: the lock that makes them take turns, and the marked
// temporary files in its "idx" folder by which the files of a killed build are told from
// anyone else's.
//
// A build creates the marker idx/B.kvbuild (first line BuildMarkerMagic) before any temporary
// file and removes it after the last one; its temporary files have exact names: B.samples.idx,
// B.runN.idx.txt, B.kvidx.tmp and B.fingerprint.tmp. Files of those names without a marker are
// never touched.

inline constexpr std::string_view BuildMarkerMagic = "varnelle-index-build";

// Holds the build lock of a database folder. Builds in one folder share its "idx" folder, so
// they take turns. An exclusive flock() on the folder itself keeps out other processes and
// leaves no lock file behind; a table of this process keeps out its other threads and
// recognises a second build on the thread that already holds the lock, which could only
// deadlock.
class TFolderBuildLock
{
public:
    // How often a wait looks whether the host wants to stop.
    static constexpr std::chrono::milliseconds PollInterval{50};

    // Waits until the folder is free. aOnWait runs once, before the first wait; it may throw (the
    // wait is then abandoned), and so may ProcessMessages, which runs every PollInterval while
    // waiting; a stop that aStop asks for then ends the wait with TStopRequested. Throws
    // TIndexError when this thread holds the lock already, TFileError when the folder cannot be
    // opened.
    TFolderBuildLock(const std::string& aFolder,
                     const std::function<void()>& aOnWait,
                     const TStopToken& aStop);

    // Takes the folder only when no build holds it; Held() tells.
    struct TTryOnly
    {
    };
    TFolderBuildLock(const std::string& aFolder, TTryOnly);

    ~TFolderBuildLock() { Release(); }
    TFolderBuildLock(const TFolderBuildLock&) = delete;
    TFolderBuildLock& operator=(const TFolderBuildLock&) = delete;

    bool Held() const { return fHandle >= 0; }

    struct TFolderKey
    {
        dev_t Device;
        ino_t Inode;
        auto operator<=>(const TFolderKey&) const = default;
    };

private:
    void Open(const std::string& aFolder);
    // True unless another process holds the folder. Any other failure (a file system without
    // locks) leaves the in-process lock alone to keep builds apart.
    bool TryFlock();
    void Release();

    std::string fFolder;
    int fHandle = -1;
    TFolderKey fKey{};
    bool fRegistered = false;
};

// Creates the marker aMarkerFileName, which must not exist yet; throws TFileError when that
// fails.
void WriteBuildMarker(const std::string& aMarkerFileName);

// Deletes the files of killed builds in the index folder aFolder (with trailing delimiter),
// which the caller holds the build lock of: every file named after a marker that a build made,
// and the marker.
void RemoveMarkedFiles(const std::string& aFolder);

// Removes what builds killed before they finished left in the temporary folder D/idx of the
// database aDBFileName: only files that a build created and marked, and the folder when it is
// then empty. Does nothing when a build in that folder is running (this process or another) or
// when there is no such folder.
void RemoveFilesOfKilledBuilds(const std::string& aDBFileName);
