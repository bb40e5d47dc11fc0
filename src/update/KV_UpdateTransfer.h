#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// The network and crypto layer of the update module: HTTPS transfers through libcurl, SHA-256
// and Ed25519 through OpenSSL's libcrypto. Every transfer uses https only (an "http:" URL is
// sent as "https:", a redirect to another scheme fails), verifies the server's certificate and
// follows redirects. Nothing here throws: failures are values.

// Base URL of the update directory on the maker's server, "https://<host>/download/update"; the
// host is set at configure time (VARNELLE_UPDATE_HOST).
extern const char* const UpdateXMLPath;

// What the update code takes from the build and from the running system.
struct TUpdateEnvironment
{
    // Base URL of the update directory, "https://<host>/download/update".
    std::string UpdateXMLPath;
    // Ed25519 public key as 64 hexadecimal digits. When set, a manifest is accepted only with a
    // valid detached signature and a sha256 for every file.
    std::string PublicKey;
    // A PEM file of certificates to trust instead of the system's store. Only tests set it,
    // to reach their own server; verification always stays on.
    std::string CAFile;
    // The executable that an update replaces; empty: the running executable.
    std::string ExeName;
    // The user's documents folder; empty: found from the system.
    std::string DocumentsPath;
};

// The environment that the build defines: UpdateXMLPath and the configured public key.
TUpdateEnvironment BuildUpdateEnvironment();
// The environment in use: the build's unless replaced.
TUpdateEnvironment UpdateEnvironment();
// Replaces the environment for all later calls. Tests point it at their own server and
// folders; the program never calls it.
void SetUpdateEnvironment(TUpdateEnvironment aEnvironment);

// Every "http:" in aURL becomes "https:" (case-sensitive, as the manifest rule has it).
std::string ForceHttps(std::string aURL);

// Result of a HEAD request.
struct THeadResult
{
    bool Completed = false;     // the request got a final response with a 2xx status
    int64_t ContentLength = -1; // announced length; -1 when none was announced
};

// A HEAD request for aURL, redirects followed.
THeadResult HeadRequest(const std::string& aURL, std::stop_token aStop = {});

// Fetches a small document (a manifest or its signature) into memory. Empty when the request
// fails, the final status is not 2xx, the body is not complete, or it exceeds aMaxBytes.
std::optional<std::string>
FetchDocument(const std::string& aURL, size_t aMaxBytes, std::stop_token aStop = {});

// Progress of one download: the announced length (0 while unknown) and the bytes read so far.
using TReceiveDataEvent = std::function<void(int64_t aContentLength, int64_t aReadCount)>;

// Fetches aURL into a new temporary file in the folder of aDestinyFileName (which must exist)
// and returns that file's name when the transfer is complete: final status 2xx, exactly
// aExpectedLength bytes (and as many as the response announced, if it did), and, when aSha256
// is not empty, a body whose SHA-256 equals it (hexadecimal, any case). Otherwise the temporary
// file is removed and the result is empty. The temporary file gets the permissions of an
// existing aDestinyFileName, else rw-r--r--. aDestinyFileName itself is never touched.
std::optional<std::string> DownloadToTemporaryFile(const std::string& aURL,
                                                   const std::string& aDestinyFileName,
                                                   int64_t aExpectedLength,
                                                   const std::string& aSha256,
                                                   const TReceiveDataEvent& aReceiveData,
                                                   std::stop_token aStop = {});

// SHA-256 of aBytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view aBytes);

// True when aSignature (64 raw bytes, or their base64 text) is a valid Ed25519 signature of
// aMessage under aPublicKeyHex (64 hexadecimal digits). False for anything malformed.
bool VerifyEd25519(std::string_view aMessage,
                   std::string_view aSignature,
                   const std::string& aPublicKeyHex);
