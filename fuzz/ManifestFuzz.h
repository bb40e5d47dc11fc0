#pragma once

#include <cstddef>
#include <cstdint>

// Feeds outside bytes to the update manifest parser as a manifest, with sizes made up from each
// file's URL instead of requests to a server, then reads the expiry and the version as the update
// check would. What a manifest that is not rejected offers must keep the rules: every file with a
// 64-digit sha256 and a size within the limit, the download size their sum; a version is never
// newer than itself, and of two versions at most one is newer. Anything else, a crash or a
// sanitizer report is a fault.
void FuzzManifestBytes(const uint8_t* aData, std::size_t aSize);
