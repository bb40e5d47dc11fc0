#pragma once

#include "update/KV_UpdateCheck.h"
#include "update/KV_UpdateTransfer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Installing an offered release: the texts that the update window shows, where each file of the
// manifest goes, and the downloads themselves. An installation can fail half-way (network,
// server, full disk) without harm: every file is fetched into a temporary file beside its
// destination and replaces it only when complete and, where the manifest gives one, with the
// right SHA-256; the running executable is replaced last-moment, keeping a backup, and is put
// back when its replacement fails.

// aRemoteInfo with every "[br]", in any letter case, replaced by "\r\n".
std::string ReplaceLineBreakMarkers(const std::string& aRemoteInfo);
// The text of the release note box: aRemoteInfo with its line breaks, or the default offer when
// it is empty.
std::string ReleaseNoteText(const std::string& aRemoteInfo);
// "Download size: " + the size in kb (up to 100,000 bytes) or Mb (above), fixed-point with one
// decimal, the decimal separator given, no group separators: "Download size: 100.0 kb".
std::string DownloadSizeText(int64_t aRemoteDownloadSize, const std::string& aDecimalSeparator);
// "Downloading - File " + aIndex + " of " + aCount + ":\r\n" + aFileName.
std::string DownloadingStepText(size_t aIndex, size_t aCount, const std::string& aFileName);
// Percent of a download: aReadCount / aContentLength x 100, rounded to the nearest integer with
// ties to even; -1 when aContentLength is not positive (the bar keeps its value).
int ProgressPercent(int64_t aContentLength, int64_t aReadCount);

// The name the running executable is kept under while its successor takes its place: where
// executables have an extension, the name without its last three characters + "bak"
// (Varnelle.exe gives Varnelle.bak); elsewhere the name + ".bak".
std::string BackupExeName(const std::string& aApplicationExeName,
                          bool aHaveExtension = ExecutablesHaveExtension);

// aDestDir with every "[applicationpath]" and then every "[applicationdatapath]" replaced
// (letter case ignored).
std::string ReplacePlaceholders(const std::string& aDestDir,
                                const std::string& aApplicationPath,
                                const std::string& aApplicationDataPath);

// Where aEntry is written: its destdir with the placeholders replaced and without trailing
// slash, then "/" and the last part of its file name (sub-folders of the name select only the
// download URL). "\" counts as a folder separator in both. Empty, so the entry is skipped, when
// the file name has a ".." part, is absolute or ends in a separator, or when the destination
// folder does not lie inside aApplicationPath or aApplicationDataPath (after "..", "." and
// symbolic links are resolved).
std::string DestinationFileName(const TFileRecord& aEntry,
                                const std::string& aApplicationPath,
                                const std::string& aApplicationDataPath);

// Fetches AURLString into DestinyFileName. Nothing is touched unless the server announces the
// file (HEAD with 2xx and at least 1 byte); then the missing folders of DestinyFileName are
// created and the file is replaced only by a complete transfer of exactly the announced length
// whose SHA-256 matches aSha256 when that is given. The URL goes out with its path encoded
// (UrlEncodePath). True when DestinyFileName was replaced.
bool Download(const std::string& AURLString,
              const std::string& DestinyFileName,
              const std::string& aSha256 = {},
              const TReceiveDataEvent& aReceiveData = {});

// Puts the complete file aNewFile in the place of aApplicationExeName, keeping the old executable
// at BackupExeName (an older backup is deleted first). When the new file cannot take its place,
// the old executable is moved back. False, with the executable as it was, when it was not
// replaced; aNewFile is then left for the caller to remove.
bool ReplaceExecutable(const std::string& aNewFile, const std::string& aApplicationExeName);

// What an installation tells while it runs.
struct TInstallEvents
{
    // Before each entry, with its 1-based position and the number of entries.
    std::function<void(size_t aIndex, size_t aCount, const TFileRecord& aEntry)> OnFile;
    // During each download.
    TReceiveDataEvent OnReceiveData;
};

struct TInstallResult
{
    // The executable was really replaced (its old version kept at BackupExeName): the program
    // must start the new one and end.
    bool ReStart = false;
    // Entries whose destination was replaced.
    size_t Installed = 0;
    // Sum of the manifest sizes of all entries handled, installed or not.
    int64_t RemoteAlreadyDownloadedSize = 0;
};

// Installs every entry of aRemoteFile in manifest order: fetched from aRemoteBasePath + "/" +
// its file name into DestinationFileName. The entry whose destination is aApplicationExeName
// (letters A-Z compared without case) replaces the executable: only when its download is
// complete, an older backup is deleted, the executable is moved to its backup name and the new
// file takes its place; when that last step fails, the backup is moved back. A failed or skipped
// entry leaves its old file in place and the installation goes on with the next.
TInstallResult InstallFiles(const TFileRecordArray& aRemoteFile,
                            const std::string& aRemoteBasePath,
                            const std::string& aApplicationPath,
                            const std::string& aApplicationDataPath,
                            const std::string& aApplicationExeName,
                            const TInstallEvents& aEvents = {});
