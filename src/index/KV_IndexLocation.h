#pragma once

#include <string>

// Where the index of a database goes, and what must never be used as one.

// The index file of aDBFileName. Beside the database, its last extension replaced by ".kvidx",
// unless an index folder was set (SetIndexFolder) or the database's folder exists, is not
// writable and holds no such index: then in that index folder or the per-user cache folder, named
// B + "-" + 16 hexadecimal digits of the SHA-256 of the database's absolute path + ".kvidx", so
// that databases of the same name in different folders never share an index. The builder's
// temporary folder "idx", its lock and the fingerprint file go with the index.
std::string IndexFileNameOf(const std::string& aDBFileName);

// Sets the folder for every index file of this process (created when missing); empty: beside
// each database. Meant for start-up, before any index is built or read.
void SetIndexFolder(const std::string& aFolder);

// The per-user cache folder for indexes: $XDG_CACHE_HOME/varnelle/ when XDG_CACHE_HOME is an
// absolute path, else $HOME/.cache/varnelle/; empty when neither is known.
std::string UserCacheIndexFolder();

// The fingerprint file of aDBFileName: its index file name + ".fingerprint" (see
// KV_Fingerprint.h).
std::string FingerprintFileNameOf(const std::string& aDBFileName);

// Throws TIndexError when the index or fingerprint file of aDBFileName would be the database
// itself (a database named "x.kvidx"): an index build must never replace the user's data.
void CheckIndexNameIsFree(const std::string& aDBFileName);

// Creates aFolder and its missing parents; throws TFileError when that fails.
void MakeFolders(const std::string& aFolder);
