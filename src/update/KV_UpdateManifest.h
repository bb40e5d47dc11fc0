#pragma once

#include "update/KV_UpdateCheck.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// The update manifest's bytes read into values, with no network of its own: the sizes of the
// announced files come from a lookup that the caller hands in (the update check asks the server
// with HEAD requests). Format and rules: KV_UpdateCheck.h.

// What a manifest says. ParseManifest walks into a value and keeps what the manifest does not
// set.
struct TManifest
{
    std::string RemoteVersion;
    std::string RemoteInfo;
    std::string RemoteBasePath; // without a trailing slash
    TFileRecordArray RemoteFile;
    int64_t RemoteDownloadSize = 0;
    std::string Expires; // the release element's expiry, as written
    // A file without a well-formed sha256 or with a size beyond reason: nothing is offered.
    bool Rejected = false;
};

// The announced size in bytes of the file at aURL; 0 when it is unknown.
using TRemoteSizeLookup = std::function<int64_t(const std::string& aURL)>;

// A manifest is a few kilobytes; anything far larger is not one.
inline constexpr std::size_t MaxManifestBytes = 1 << 20;
// Elements nested deeper than this are not visited: no real manifest comes near it, and the
// walk is recursive.
inline constexpr int MaxManifestDepth = 64;
// No file of a Varnelle release comes near this; a server announcing more is not trusted.
inline constexpr int64_t MaxUpdateFileBytes = int64_t{1} << 30;

// Walks the manifest aBytes into aManifest: the release element's version, info and expires, the
// base URL's path, and every file element in document order, its size asked of aSizeOf with the
// base URL known at that point of the walk. A file without a well-formed sha256 or announced
// larger than MaxUpdateFileBytes sets Rejected and is not collected. The walk looks no further
// once aStop asks it to. False, with aManifest untouched, when aBytes
// are not well-formed XML. DTDs and entities other than XML's own are never loaded or expanded.
bool ParseManifest(std::string_view aBytes,
                   TManifest& aManifest,
                   const TRemoteSizeLookup& aSizeOf,
                   std::stop_token aStop = {});

// "YYYY-MM-DD" (the end of that day, UTC) or "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970;
// nullopt for anything else.
std::optional<int64_t> ParseExpiry(const std::string& aText);
