/*
 * Carries out the update module's HTTPS transfers with libcurl, and its SHA-256 and Ed25519 checks
 * with OpenSSL. Every transfer starts from NewHandle, which rewrites the URL to https and
 * percent-encodes it, limits the protocols to https, turns on certificate checks and installs
 * TransferInfo. Through TransferInfo a stop token can abort a transfer and a progress handler can
 * follow it. HeadRequest, FetchDocument and DownloadToTemporaryFile then add their own body
 * handling and limits. The update environment is one process-wide value behind a mutex; NewHandle
 * reads a copy of it for the CA file. Downloads stream through WriteToFile into a hidden temporary
 * file, hashing on the way, and the file is kept only when every check passes.
 */
#include "update/KV_UpdateTransfer.h"

#include "KV_UpdateConfig.h"
#include "KV_Version.h"

#include <cctype>
#include <cerrno>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Comes from the build configuration macro; BuildUpdateEnvironment copies it into each fresh
// environment.
const char* const UpdateXMLPath = VARNELLE_UPDATE_XML_PATH;

namespace {

// Bounds only the connection phase; the request timeout and the stall rule below bound the rest.
constexpr long ConnectTimeoutSeconds = 20;
// HEAD requests and the manifest are small: a whole request gets this long.
constexpr long RequestTimeoutSeconds = 60;
// A download may take long but must not stall: below 1 byte/s for this long it fails.
constexpr long StallSeconds = 60;
// Redirects beyond this count fail the transfer instead of looping.
constexpr long MaxRedirects = 10;

// Guards every read and write of Environment(); UpdateEnvironment and SetUpdateEnvironment take
// it.
std::mutex gEnvironmentMutex;

// The function-local static is built from the build's values on first use; callers must hold
// gEnvironmentMutex, since the reference escapes.
TUpdateEnvironment& Environment()
{
    static TUpdateEnvironment environment = BuildUpdateEnvironment();
    return environment;
}

// call_once makes curl_global_init run a single time, however many threads start transfers at
// once.
void InitialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets TCurlHandle call curl_easy_cleanup on every return path of the transfer functions.
struct TCurlDeleter
{
    void operator()(CURL* aHandle) const { curl_easy_cleanup(aHandle); }
};
using TCurlHandle = std::unique_ptr<CURL, TCurlDeleter>;

// Frees the digest context owned by DownloadToTemporaryFile whatever way it returns.
struct TMdContextDeleter
{
    void operator()(EVP_MD_CTX* aContext) const { EVP_MD_CTX_free(aContext); }
};

// libcurl refuses URLs with blanks or bytes outside ASCII; such bytes go on the wire
// percent-encoded, the rest of the URL as it is.
std::string WireURL(const std::string& aURL)
{
    // The escape digits are upper case, so a blank goes out as "%20" and the byte 0xC3 as "%C3".
    static const char digits[] = "0123456789ABCDEF";
    std::string wire;
    // ForceHttps runs first, so the scheme is rewritten before encoding. A '%' already in the URL
    // is a printable byte and passes unchanged, so existing escapes survive.
    for (const char c : ForceHttps(aURL)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            wire += '%';
            wire += digits[byte >> 4];
            wire += digits[byte & 15];
        } else {
            wire += c;
        }
    }
    return wire;
}

// Handed to libcurl as the progress callback's data pointer, so it must outlive curl_easy_perform.
// ReceiveData is null for transfers without progress reports.
struct TTransferState
{
    std::stop_token Stop;
    const TReceiveDataEvent* ReceiveData = nullptr;
};

// libcurl calls this repeatedly during a transfer. A nonzero return makes libcurl abort, which is
// how a stop request ends a transfer; aTotal is 0 while no length is known.
int TransferInfo(void* aState, curl_off_t aTotal, curl_off_t aNow, curl_off_t, curl_off_t)
{
    const auto* state = static_cast<TTransferState*>(aState);
    if (state->Stop.stop_requested()) {
        return 1;
    }
    if (state->ReceiveData && *state->ReceiveData) {
        (*state->ReceiveData)(static_cast<int64_t>(aTotal), static_cast<int64_t>(aNow));
    }
    return 0;
}

// A handle with the options every transfer shares: https only, certificate checked,
// redirects followed, bounded connect time, and aState's stop token and progress handler.
TCurlHandle NewHandle(const std::string& aURL, TTransferState& aState)
{
    InitialiseCurl();
    TCurlHandle handle(curl_easy_init());
    if (!handle) {
        return handle;
    }
    CURL* h = handle.get();
    // Taken as a copy under the lock, so a concurrent SetUpdateEnvironment cannot change it
    // mid-setup.
    const std::string caFile = UpdateEnvironment().CAFile;
    const std::string wire = WireURL(aURL);
    // Built once on first use; libcurl keeps pointers to this string, which lives for the whole
    // process.
    static const std::string userAgent = std::string("Varnelle/") + VARNELLE_VERSION;
    // libcurl copies string options, so the local wire string may go out of scope after setup.
    curl_easy_setopt(h, CURLOPT_URL, wire.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Also applies to redirects, so a redirect to any scheme other than https fails the transfer.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
        // With a CA file set, the CA path is cleared so that only the certificates in that file
        // are trusted.
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    // Progress reporting is off by default in libcurl; without this, TransferInfo would never run
    // and stop requests would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TransferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &aState);
    return handle;
}

// After redirects the code read is that of the last response; with no response at all it stays 0
// and the check fails.
bool FinalStatusIs2xx(CURL* aHandle)
{
    long status = 0;
    curl_easy_getinfo(aHandle, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

// libcurl reports -1 when the response announced no length; a failed query also yields -1.
int64_t AnnouncedLength(CURL* aHandle)
{
    curl_off_t length = -1;
    if (curl_easy_getinfo(aHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        return -1;
    }
    return static_cast<int64_t>(length);
}

// aState points to the target string paired with its byte cap. Returning CURL_WRITEFUNC_ERROR
// makes curl_easy_perform fail, so an oversized body ends the transfer at once. With a 1 MiB cap,
// a 1,000-byte chunk arriving when 1,048,000 bytes are held exceeds 1,048,576 and aborts.
size_t AppendToString(char* aData, size_t aSize, size_t aCount, void* aState)
{
    auto* target = static_cast<std::pair<std::string*, size_t>*>(aState);
    const size_t bytes = aSize * aCount;
    if (target->first->size() + bytes > target->second) {
        return CURL_WRITEFUNC_ERROR;
    }
    target->first->append(aData, bytes);
    return bytes;
}

// Fd is the open temporary file, Limit the expected length, Written the bytes stored so far, and
// Digest the running SHA-256; DownloadToTemporaryFile owns the digest.
struct TFileSink
{
    int Fd = -1;
    int64_t Limit = 0;
    int64_t Written = 0;
    EVP_MD_CTX* Digest = nullptr;
};

// Each chunk is checked against Limit before it is written, so the file never grows past the
// expected length.
size_t WriteToFile(char* aData, size_t aSize, size_t aCount, void* aState)
{
    auto* sink = static_cast<TFileSink*>(aState);
    const size_t bytes = aSize * aCount;
    // More than announced can never become a complete file: stop at once.
    if (sink->Written + static_cast<int64_t>(bytes) > sink->Limit) {
        return CURL_WRITEFUNC_ERROR;
    }
    size_t done = 0;
    // write may store only part of a chunk, so the loop continues from where it stopped; a signal
    // interruption (EINTR) retries, and any other failure or a zero-byte write aborts the
    // transfer.
    while (done < bytes) {
        const ssize_t n = ::write(sink->Fd, aData + done, bytes - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<size_t>(n);
    }
    // The chunk is hashed only after it is fully on file, so the digest and the file always cover
    // the same bytes.
    EVP_DigestUpdate(sink->Digest, aData, bytes);
    sink->Written += static_cast<int64_t>(bytes);
    return bytes;
}

// Lower-case output, two digits per byte, in the form compared against the manifest's hash after
// LowerAscii.
std::string Hex(const unsigned char* aBytes, size_t aLength)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(aLength * 2);
    for (size_t i = 0; i < aLength; ++i) {
        hex += digits[aBytes[i] >> 4];
        hex += digits[aBytes[i] & 15];
    }
    return hex;
}

// Lets a manifest hash written in upper or mixed case match the lower-case digest.
std::string LowerAscii(std::string aText)
{
    for (char& c : aText) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return aText;
}

// Odd lengths and non-hex characters give nullopt; "0aFF" gives the two bytes 0x0A and 0xFF.
std::optional<std::string> FromHex(std::string_view aHex)
{
    if (aHex.size() % 2 != 0) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i < aHex.size(); i += 2) {
        const int high = nibble(aHex[i]);
        const int low = nibble(aHex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

std::optional<std::string> FromBase64(std::string_view aText)
{
    std::string text;
    for (const char c : aText) {
        // Whitespace is dropped first, so base64 wrapped over several lines still decodes.
        if (!std::isspace(static_cast<unsigned char>(c))) {
            text += c;
        }
    }
    // Base64 comes in 4-character groups of 3 bytes each; empty text is refused here, which also
    // keeps the padding scan below in bounds.
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    // At most two '=' can end valid base64. "AAE=" decodes to 3 bytes by EVP_DecodeBlock's count,
    // and one '=' trims that to 2.
    while (padding < 2 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    bytes.resize(static_cast<size_t>(length) - padding);
    return bytes;
}

} // namespace

// CAFile, ExeName and DocumentsPath stay empty here, which selects the system defaults described
// in the header.
TUpdateEnvironment BuildUpdateEnvironment()
{
    TUpdateEnvironment environment;
    environment.UpdateXMLPath = UpdateXMLPath;
    environment.PublicKey = VARNELLE_UPDATE_PUBLIC_KEY;
    return environment;
}

// Returns a copy, so callers use it after the lock is released without racing with
// SetUpdateEnvironment.
TUpdateEnvironment UpdateEnvironment()
{
    std::lock_guard lock(gEnvironmentMutex);
    return Environment();
}

void SetUpdateEnvironment(TUpdateEnvironment aEnvironment)
{
    std::lock_guard lock(gEnvironmentMutex);
    Environment() = std::move(aEnvironment);
}

std::string ForceHttps(std::string aURL)
{
    for (size_t at = aURL.find("http:"); at != std::string::npos; at = aURL.find("http:", at)) {
        aURL.replace(at, 5, "https:");
        at += 6;
    }
    return aURL;
}

// A default-constructed result, with Completed false and length -1, stands for every failure.
THeadResult HeadRequest(const std::string& aURL, std::stop_token aStop)
{
    TTransferState state{std::move(aStop), nullptr};
    const TCurlHandle handle = NewHandle(aURL, state);
    if (!handle) {
        return {};
    }
    // NOBODY turns the request into a HEAD, so only headers are read, and the whole request is
    // bounded by the request timeout.
    curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, RequestTimeoutSeconds);
    if (curl_easy_perform(handle.get()) != CURLE_OK || !FinalStatusIs2xx(handle.get())) {
        return {};
    }
    return {true, AnnouncedLength(handle.get())};
}

std::optional<std::string>
FetchDocument(const std::string& aURL, size_t aMaxBytes, std::stop_token aStop)
{
    TTransferState state{std::move(aStop), nullptr};
    const TCurlHandle handle = NewHandle(aURL, state);
    if (!handle) {
        return std::nullopt;
    }
    std::string body;
    // The body and its cap travel together as AppendToString's state; a body over aMaxBytes makes
    // perform fail.
    std::pair<std::string*, size_t> target{&body, aMaxBytes};
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &AppendToString);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, RequestTimeoutSeconds);
    if (curl_easy_perform(handle.get()) != CURLE_OK || !FinalStatusIs2xx(handle.get())) {
        return std::nullopt;
    }
    const int64_t announced = AnnouncedLength(handle.get());
    // A body shorter or longer than its announced Content-Length counts as incomplete; without an
    // announced length, any size up to the cap is accepted.
    if (announced >= 0 && announced != static_cast<int64_t>(body.size())) {
        return std::nullopt;
    }
    return body;
}

std::optional<std::string> DownloadToTemporaryFile(const std::string& aURL,
                                                   const std::string& aDestinyFileName,
                                                   int64_t aExpectedLength,
                                                   const std::string& aSha256,
                                                   const TReceiveDataEvent& aReceiveData,
                                                   std::stop_token aStop)
{
    const fs::path destination(aDestinyFileName);
    // A negative expected length, or a destination without a file-name part such as a trailing
    // slash, is refused before any file is made.
    if (aExpectedLength < 0 || destination.filename().empty()) {
        return std::nullopt;
    }
    // Hidden, beside the destination, so the final rename stays on one file system.
    std::string hiddenName = ".";
    hiddenName += destination.filename().string();
    hiddenName += ".kvupdate-XXXXXX";
    // For "/opt/app/tool" this gives "/opt/app/.tool.kvupdate-XXXXXX"; mkstemp replaces the X's in
    // place and creates the file exclusively.
    std::string temporary = (destination.parent_path() / hiddenName).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat existing
    {
    };
    // Only the permission bits of an existing destination are copied; 0644 applies when it does
    // not exist.
    const mode_t mode = ::stat(aDestinyFileName.c_str(), &existing) == 0
                            ? (existing.st_mode & 07777)
                            : static_cast<mode_t>(0644);
    const std::unique_ptr<EVP_MD_CTX, TMdContextDeleter> digest(EVP_MD_CTX_new());
    // The sink's limit is the expected length, so a server that sends more is cut off inside
    // WriteToFile.
    TFileSink sink{fd, aExpectedLength, 0, digest.get()};
    bool complete = digest && ::fchmod(fd, mode) == 0 &&
                    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
    if (complete) {
        TTransferState state{std::move(aStop), &aReceiveData};
        const TCurlHandle handle = NewHandle(aURL, state);
        complete = handle != nullptr;
        if (complete) {
            curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &WriteToFile);
            curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
            curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_TIME, StallSeconds);
            const int64_t announced =
                curl_easy_perform(handle.get()) == CURLE_OK ? AnnouncedLength(handle.get()) : -2;
            // The file must hold exactly aExpectedLength bytes, and, when the server announced a
            // length, that same length too.
            complete = announced != -2 && FinalStatusIs2xx(handle.get()) &&
                       sink.Written == aExpectedLength &&
                       (announced == -1 || announced == sink.Written);
        }
    }
    // With an empty aSha256 the digest is never finalized and no hash is checked.
    if (complete && !aSha256.empty()) {
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        complete = EVP_DigestFinal_ex(digest.get(), hash, &length) == 1 &&
                   Hex(hash, length) == LowerAscii(aSha256);
    }
    // fsync runs only for a complete file, so its data is on disk before the caller renames it.
    complete = complete && ::fsync(fd) == 0;
    // close comes first in this expression so it runs on every path, and a failed close also marks
    // the download incomplete.
    complete = ::close(fd) == 0 && complete;
    if (!complete) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    return temporary;
}

std::string Sha256Hex(std::string_view aBytes)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // One-shot digest; an OpenSSL failure gives an empty string, which never equals a 64-digit
    // hash.
    if (EVP_Digest(aBytes.data(), aBytes.size(), hash, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return Hex(hash, length);
}

bool VerifyEd25519(std::string_view aMessage,
                   std::string_view aSignature,
                   const std::string& aPublicKeyHex)
{
    const auto key = FromHex(aPublicKeyHex);
    // Exactly 64 bytes are taken as the raw signature; any other length is read as base64, whose
    // text for 64 bytes is 88 characters long, so the two forms cannot clash.
    const auto signature =
        aSignature.size() == 64 ? std::optional<std::string>(aSignature) : FromBase64(aSignature);
    if (!key || key->size() != 32 || !signature || signature->size() != 64) {
        return false;
    }
    // Ed25519 in OpenSSL takes the raw 32-byte key and a one-shot verify with no digest given,
    // hence the nullptr arguments to EVP_DigestVerifyInit.
    EVP_PKEY* publicKey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), 32);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool valid =
        publicKey && context &&
        EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, publicKey) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()), 64,
                         reinterpret_cast<const unsigned char*>(aMessage.data()),
                         aMessage.size()) == 1;
    // Both free functions accept null, so cleanup is the same whether or not creation succeeded.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(publicKey);
    return valid;
}
