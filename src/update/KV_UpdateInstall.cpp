/*
 * Turns the file list of an offered release into installed files and builds the texts the update
 * window shows. DestinationFileName checks each entry's name and resolves its destination folder,
 * which must lie inside the application or data folder. FetchBeside sends a HEAD request, encodes
 * the URL, creates the folders and downloads into a temporary file next to the destination.
 * Download or ReplaceExecutable then renames that file into place. InstallFiles walks the entries
 * in order, sends the executable's entry through ReplaceExecutable and the others through
 * Download, and catches failures per entry.
 */
#include "update/KV_UpdateInstall.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Only A-Z are lowered, so the result never depends on the locale and bytes of other characters
// compare exactly.
char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Used to recognise the executable's destination; names of different length never match.
bool EqualIgnoringCaseAZ(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// aText with every aPattern (lower case) replaced, letters A-Z of aText compared without case.
std::string ReplaceAllIgnoringCase(const std::string& aText,
                                   std::string_view aPattern,
                                   const std::string& aReplacement)
{
    std::string result;
    size_t at = 0;
    while (at < aText.size()) {
        // Only aText is lowered, so aPattern must already be lower case. A tail shorter than the
        // pattern is copied as it is: "a[BR]b" gives "a\r\nb", while "a[b" stays "a[b".
        bool match = at + aPattern.size() <= aText.size();
        for (size_t i = 0; match && i < aPattern.size(); ++i) {
            match = LowerAscii(aText[at + i]) == aPattern[i];
        }
        if (match) {
            result += aReplacement;
            at += aPattern.size();
        } else {
            result += aText[at++];
        }
    }
    return result;
}

// Manifests are written for every platform: a backslash separates folders here too.
std::string WithForwardSlashes(std::string aPath)
{
#ifndef _WIN32
    for (char& c : aPath) {
        if (c == '\\') {
            c = '/';
        }
    }
#endif
    return aPath;
}

// The path with symbolic links of its existing part resolved and ".", ".." removed; empty when
// that fails.
fs::path Resolved(const std::string& aPath)
{
    std::error_code error;
    // weakly_canonical resolves only the existing prefix of the path, so a folder not yet created
    // still resolves; on error the empty path makes callers refuse.
    fs::path resolved = fs::weakly_canonical(fs::path(aPath), error);
    return error ? fs::path() : resolved;
}

// Compares component by component rather than as text, so "/opt/app2" is not inside "/opt/app".
// aPath is expected to be resolved already; aRoot is resolved here.
bool IsInside(const fs::path& aPath, const std::string& aRoot)
{
    // An empty or relative root admits nothing, so an empty data path allows no destination under
    // it.
    if (aRoot.empty() || !fs::path(aRoot).is_absolute()) {
        return false;
    }
    const fs::path root = Resolved(aRoot);
    if (root.empty()) {
        return false;
    }
    auto part = aPath.begin();
    for (auto rootPart = root.begin(); rootPart != root.end(); ++rootPart, ++part) {
        // A trailing separator shows up as an empty last part.
        if (rootPart->empty() && std::next(rootPart) == root.end()) {
            break;
        }
        if (part == aPath.end() || *part != *rootPart) {
            return false;
        }
    }
    return true;
}

// Rejects empty names, a leading separator, a drive colon at the second byte, any ".." part, and a
// last part that is empty or ".". For example "docs/readme.txt" and "a//b" pass, while "a/../b"
// and "docs/" fail.
bool HasUnsafeName(const std::string& aFileName)
{
    if (aFileName.empty() || aFileName.front() == '/' || aFileName.front() == '\\' ||
        (aFileName.size() >= 2 && aFileName[1] == ':')) {
        return true;
    }
    size_t begin = 0;
    for (;;) {
        const size_t end = aFileName.find_first_of("/\\", begin);
        const std::string_view part =
            std::string_view(aFileName).substr(begin, end == std::string::npos ? end : end - begin);
        if (part == "..") {
            return true;
        }
        if (end == std::string::npos) {
            return part.empty() || part == ".";
        }
        begin = end + 1;
    }
}

// Fetches aURL into a temporary file beside aDestinyFileName; see Download.
std::optional<std::string> FetchBeside(const std::string& aURL,
                                       const std::string& aDestinyFileName,
                                       const std::string& aSha256,
                                       const TReceiveDataEvent& aReceiveData)
{
    // The HEAD request comes first, so nothing on disk changes, not even the folders, unless the
    // server announces at least one byte. Its length is handed to the transfer as the expected
    // size.
    const THeadResult head = HeadRequest(aURL);
    if (!head.Completed || head.ContentLength < 1) {
        return std::nullopt;
    }
    const std::string encodedURL = UrlEncodePath(aURL);
    if (encodedURL.empty()) {
        return std::nullopt;
    }
    std::error_code error;
    // Missing folders of the destination are created before the transfer; if that fails, nothing
    // is fetched.
    fs::create_directories(fs::path(aDestinyFileName).parent_path(), error);
    if (error) {
        return std::nullopt;
    }
    return DownloadToTemporaryFile(encodedURL, aDestinyFileName, head.ContentLength, aSha256,
                                   aReceiveData);
}

void RemoveQuietly(const std::string& aFileName)
{
    std::error_code ignored;
    fs::remove(aFileName, ignored);
}

} // namespace

std::string ReplaceLineBreakMarkers(const std::string& aRemoteInfo)
{
    return ReplaceAllIgnoringCase(aRemoteInfo, "[br]", "\r\n");
}

std::string ReleaseNoteText(const std::string& aRemoteInfo)
{
    const std::string note = ReplaceLineBreakMarkers(aRemoteInfo);
    if (note.empty()) {
        return "An updated version of this software is available.\r\nDo you want to install it?";
    }
    return note;
}

std::string DownloadSizeText(int64_t aRemoteDownloadSize, const std::string& aDecimalSeparator)
{
    // The unit switches above 100,000 bytes: 1,500 gives "1.5 kb", 100,000 gives "100.0 kb" and
    // 100,001 gives "0.1 Mb".
    const bool inKb = aRemoteDownloadSize <= 100'000;
    const double size = static_cast<double>(aRemoteDownloadSize) / (inKb ? 1'000.0 : 1'000'000.0);
    // to_chars ignores the C locale, which the toolkit sets from the user's environment.
    char digits[64];
    const auto [end, error] =
        std::to_chars(digits, digits + sizeof(digits), size, std::chars_format::fixed, 1);
    // If to_chars fails, the number is left empty.
    std::string number(digits, error == std::errc() ? end : digits);
    // Only the point that to_chars writes is replaced: with "," as the separator, 1,500 bytes
    // gives "1,5 kb".
    if (const size_t point = number.find('.'); point != std::string::npos) {
        number.replace(point, 1, aDecimalSeparator);
    }
    return "Download size: " + number + (inKb ? " kb" : " Mb");
}

std::string DownloadingStepText(size_t aIndex, size_t aCount, const std::string& aFileName)
{
    return "Downloading - File " + std::to_string(aIndex) + " of " + std::to_string(aCount) +
           ":\r\n" + aFileName;
}

int ProgressPercent(int64_t aContentLength, int64_t aReadCount)
{
    // Guards the division. For example, 1 of 3 bytes gives 33, and 1 of 8 gives 12.5, which rounds
    // to 12 under the default rounding mode.
    if (aContentLength <= 0) {
        return -1;
    }
    const double percent =
        static_cast<double>(aReadCount) / static_cast<double>(aContentLength) * 100.0;
    return static_cast<int>(std::nearbyint(percent));
}

std::string BackupExeName(const std::string& aApplicationExeName, bool aHaveExtension)
{
    // "Varnelle.exe" becomes "Varnelle." + "bak". The min keeps substr from underflowing on names
    // shorter than three characters.
    if (aHaveExtension) {
        return aApplicationExeName.substr(0, aApplicationExeName.size() -
                                                 std::min<size_t>(3, aApplicationExeName.size())) +
               "bak";
    }
    return aApplicationExeName + ".bak";
}

std::string ReplacePlaceholders(const std::string& aDestDir,
                                const std::string& aApplicationPath,
                                const std::string& aApplicationDataPath)
{
    return ReplaceAllIgnoringCase(
        ReplaceAllIgnoringCase(aDestDir, "[applicationpath]", aApplicationPath),
        "[applicationdatapath]", aApplicationDataPath);
}

std::string DestinationFileName(const TFileRecord& aEntry,
                                const std::string& aApplicationPath,
                                const std::string& aApplicationDataPath)
{
    if (HasUnsafeName(aEntry.filename)) {
        return {};
    }
    // Backslashes are turned into separators only after the placeholders are replaced, so the
    // application paths themselves are not altered on Windows.
    std::string destinyPath = WithForwardSlashes(
        ReplacePlaceholders(aEntry.destdir, aApplicationPath, aApplicationDataPath));
    RemoveTerminalSlash(destinyPath);
    // A destdir with an unknown placeholder or a relative folder stays relative and is refused
    // here.
    if (destinyPath.empty() || !fs::path(destinyPath).is_absolute()) {
        return {};
    }
    // Only the folder is checked against the roots. The file name is reduced to its last part:
    // "docs/readme.txt" with "[applicationdatapath]" is written as "<data>/readme.txt".
    const fs::path folder = Resolved(destinyPath);
    if (folder.empty() ||
        (!IsInside(folder, aApplicationPath) && !IsInside(folder, aApplicationDataPath))) {
        return {};
    }
    std::string folderName = folder.string();
    RemoveTerminalSlash(folderName);
    return folderName + "/" + RemoveLeadingDirectories(aEntry.filename);
}

bool ReplaceExecutable(const std::string& aNewFile, const std::string& aApplicationExeName)
{
    const std::string backup = BackupExeName(aApplicationExeName);
    std::error_code error;
    // symlink_status also counts a dangling link at the executable's path as present, so it is
    // moved aside as well.
    const bool present = fs::exists(fs::symlink_status(aApplicationExeName, error));
    if (present) {
        // The order is: delete the old backup, move the executable to the backup name, then move
        // the new file in. If the first move fails, the executable is untouched.
        RemoveQuietly(backup);
        fs::rename(aApplicationExeName, backup, error);
        if (error) {
            return false;
        }
    }
    fs::rename(aNewFile, aApplicationExeName, error);
    if (error) {
        if (present) {
            std::error_code ignored;
            // The error of this move back is ignored; false is returned either way, and aNewFile
            // stays for the caller.
            fs::rename(backup, aApplicationExeName, ignored);
        }
        return false;
    }
    return true;
}

bool Download(const std::string& AURLString,
              const std::string& DestinyFileName,
              const std::string& aSha256,
              const TReceiveDataEvent& aReceiveData)
{
    // Any exception from the fetch or rename becomes false, so InstallFiles can go on with other
    // entries.
    try {
        const auto temporary = FetchBeside(AURLString, DestinyFileName, aSha256, aReceiveData);
        if (!temporary) {
            return false;
        }
        std::error_code error;
        // The destination changes only through this rename of a finished temporary file; if the
        // rename fails, the temporary file is deleted and the destination keeps its old content.
        fs::rename(*temporary, DestinyFileName, error);
        if (error) {
            RemoveQuietly(*temporary);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

TInstallResult InstallFiles(const TFileRecordArray& aRemoteFile,
                            const std::string& aRemoteBasePath,
                            const std::string& aApplicationPath,
                            const std::string& aApplicationDataPath,
                            const std::string& aApplicationExeName,
                            const TInstallEvents& aEvents)
{
    TInstallResult result;
    // The executable's path is resolved once so that it compares with destFile, which is built
    // from a resolved folder.
    const fs::path exe = Resolved(aApplicationExeName);
    for (size_t i = 0; i < aRemoteFile.size(); ++i) {
        const TFileRecord& entry = aRemoteFile[i];
        if (aEvents.OnFile) {
            aEvents.OnFile(i + 1, aRemoteFile.size(), entry);
        }
        try {
            const std::string destFile =
                DestinationFileName(entry, aApplicationPath, aApplicationDataPath);
            const std::string srcFile = aRemoteBasePath + "/" + RemoveLeadingSlash(entry.filename);
            if (destFile.empty()) {
                // Outside the folders an update may write to: skipped.
            } else if (!exe.empty() && EqualIgnoringCaseAZ(destFile, exe.string())) {
                // The executable's download lands beside aApplicationExeName. ReStart is set only
                // when the swap in ReplaceExecutable succeeds.
                const auto temporary =
                    FetchBeside(srcFile, aApplicationExeName, entry.sha256, aEvents.OnReceiveData);
                if (temporary && ReplaceExecutable(*temporary, aApplicationExeName)) {
                    result.ReStart = true;
                    ++result.Installed;
                } else if (temporary) {
                    // A failed swap leaves the temporary file behind, so it is deleted here.
                    RemoveQuietly(*temporary);
                }
            } else if (Download(srcFile, destFile, entry.sha256, aEvents.OnReceiveData)) {
                ++result.Installed;
            }
        } catch (...) {
            // One entry that fails leaves its file as it was; the others still install.
        }
        // Every entry adds its manifest size, whether it was skipped, failed or installed, so the
        // total covers every entry handled.
        result.RemoteAlreadyDownloadedSize += entry.size;
    }
    return result;
}
