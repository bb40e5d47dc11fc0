#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// What an index remembers of the database it was built from, to tell later whether the database
// is still the same file with the same bytes: its size, modification time, device and inode, and
// a SHA-256 over sampled blocks (the whole file up to 1 MiB; above that its first and last 64 KiB
// and 32 blocks of 4 KiB spread evenly between them).
struct TDatabaseFingerprint
{
    int64_t Size = 0;
    int64_t ModifiedNs = 0; // modification time, nanoseconds since 1970
    uint64_t Device = 0;
    uint64_t Inode = 0;
    std::string SampleHash; // 64 hexadecimal digits

    bool operator==(const TDatabaseFingerprint&) const = default;
};

// Takes the fingerprint of the regular file aDBFileName. Throws TFileError ("Could not read or
// find file: " + name) when it is missing, not a regular file or unreadable.
TDatabaseFingerprint TakeFingerprint(const std::string& aDBFileName);

// The fingerprint file (FingerprintFileNameOf) is a small text file written with the index (under
// a temporary name, renamed right after the index), one "key value" line each: the first line
// "varnelle-index-fingerprint 1" (FingerprintMagic), then database-size, database-modified-ns,
// database-device, database-inode, database-sample-sha256, and the index file it belongs to:
// index-size, index-modified-ns. A fingerprint file whose index lines do not describe the index
// file beside it (an index copied in, a build killed between the two renames) is not that
// index's and is ignored.
inline constexpr std::string_view FingerprintMagic = "varnelle-index-fingerprint 1";

// The index lines of a fingerprint file.
struct TIndexIdentity
{
    int64_t Size = -1;
    int64_t ModifiedNs = 0;
    bool operator==(const TIndexIdentity&) const = default;
};

struct TFingerprintFile
{
    TDatabaseFingerprint Database;
    TIndexIdentity Index;
};

std::string FingerprintText(const TFingerprintFile& aFile);
// Parses a fingerprint file; false unless it is exactly what FingerprintText writes.
bool ParseFingerprint(std::string_view aText, TFingerprintFile& aFile);

// A time stamp of stat() in nanoseconds since 1970.
int64_t Nanoseconds(const timespec& aTime);

// Whether the index of aDBFileName can answer for it. With its fingerprint file the database must
// match the fingerprint exactly (a time stamp older or newer, another file, other bytes: outdated);
// without one (an index made elsewhere, or by an earlier version) the index must not be older
// than the database. Reason says why an existing index is outdated, for the user to read.
struct TIndexState
{
    bool Exists = false;
    bool Current = false;
    bool HasFingerprint = false;
    std::string Reason;
};
TIndexState CheckIndexState(const std::string& aDBFileName);

// CheckIndexState(aDBFileName).Current.
bool IndexIsCurrent(const std::string& aDBFileName);
