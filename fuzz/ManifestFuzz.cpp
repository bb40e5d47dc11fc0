/*
 * Runs one input through ParseManifest with made-up file sizes. It then checks the version
 * comparison and, for a manifest that is not rejected, the file records and their total, aborting
 * on any broken rule.
 */
#include "ManifestFuzz.h"

#include "update/KV_UpdateManifest.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace {

void Check(bool aCondition)
{
    if (!aCondition) {
        std::abort();
    }
}

} // namespace

void FuzzManifestBytes(const uint8_t* aData, std::size_t aSize)
{
    const std::string_view bytes(reinterpret_cast<const char*>(aData), aSize);
    TManifest manifest;
    // Some URLs announce sizes beyond the limit, which must reject the manifest.
    const auto sizeOf = [](const std::string& aURL) -> int64_t {
        // Sizes depend only on the URL's hash, so a URL keeps its size within a run; hashes
        // divisible by 7 get MaxUpdateFileBytes + 1.
        const std::size_t hash = std::hash<std::string>{}(aURL);
        return hash % 7 == 0 ? MaxUpdateFileBytes + 1 : static_cast<int64_t>(hash % 100000);
    };
    if (!ParseManifest(bytes, manifest, sizeOf)) {
        return;
    }
    // The result is not checked; the call only runs the expiry parser over the parsed text.
    ParseExpiry(manifest.Expires);
    const std::string& version = manifest.RemoteVersion;
    Check(!IsUpdateAvailable(version, version));
    for (const char* local : {"1.2.0.0", "1.10", "1.1.0.0-rc1", ""}) {
        Check(!(IsUpdateAvailable(version, local) && IsUpdateAvailable(local, version)));
    }
    // A parsed but rejected manifest still has its version checked, but not its file list.
    if (manifest.Rejected) {
        return;
    }
    int64_t total = 0;
    for (const TFileRecord& file : manifest.RemoteFile) {
        Check(file.sha256.size() == 64 && file.size <= MaxUpdateFileBytes &&
              !file.filename.empty());
        total += file.size;
    }
    Check(total == manifest.RemoteDownloadSize);
}
