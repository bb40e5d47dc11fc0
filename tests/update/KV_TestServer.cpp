#include "KV_TestServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so that each child inherits the test's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// One budget for openssl to finish and for the server to print its port.
constexpr int StartTimeoutMs = 30'000;

// Starts aArgs[0] with the given descriptors as standard input and output (-1: /dev/null).
int Spawn(const std::vector<std::string>& aArgs, int aStdin, int aStdout)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (aStdin >= 0) {
        posix_spawn_file_actions_adddup2(&actions, aStdin, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (aStdout >= 0) {
        posix_spawn_file_actions_adddup2(&actions, aStdout, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    // Standard error of every child is always discarded, so a failure shows only as a nonzero exit
    // code or a missing port line.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& arg : aArgs) {
        // posix_spawn wants char* pointers; the strings stay alive in aArgs for the whole call.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, and it does no PATH search, so
    // aArgs[0] must be a full path.
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + aArgs[0]);
    }
    return pid;
}

// Waits up to aTimeoutMs for aPid to end; true when it ended with exit code 0.
bool WaitFor(int aPid, int aTimeoutMs)
{
    // waitpid has no timeout, so the child is polled with WNOHANG every 10 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(aPid, &status, WNOHANG);
        if (done == aPid) {
            // Death by a signal or any nonzero exit code counts as failure.
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        // A negative result means aPid is not a waitable child of this process, which no amount of
        // waiting can change.
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SIGKILL, then a blocking waitpid so that the killed child does not stay a zombie.
void KillAndReap(int aPid)
{
    ::kill(aPid, SIGKILL);
    int status = 0;
    ::waitpid(aPid, &status, 0);
}

// Binding to port 0 on loopback makes the kernel pick a free port, which getsockname reads back;
// the socket never listens and is closed, so nothing answers there afterwards. Returns 0 when any
// step fails.
int FindClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Lower-case hex, two digits per byte with the high nibble first: 0xA7 gives "a7".
std::string HexOf(const unsigned char* aBytes, size_t aLength)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < aLength; ++i) {
        hex += digits[aBytes[i] >> 4];
        hex += digits[aBytes[i] & 15];
    }
    return hex;
}

} // namespace

TTestServer::TTestServer()
{
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern must be a mutable buffer
    // ending in those six letters.
    std::string pattern = (fs::temp_directory_path() / "varnelle-update-server-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a folder for the test server");
    }
    fFolder = pattern;
    fRoot = fFolder + "/root";
    // Only fRoot is served; the certificate and key sit beside it, outside the served tree.
    fs::create_directories(fRoot);
    fCAFile = fFolder + "/cert.pem";
    const std::string keyFile = fFolder + "/key.pem";

    const int openssl =
        Spawn({VARNELLE_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyFile, "-out", fCAFile,
               "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
              -1, -1);
    // On failure or timeout the child is killed and reaped, and the folder is removed before
    // throwing.
    if (!WaitFor(openssl, StartTimeoutMs)) {
        KillAndReap(openssl);
        fs::remove_all(fFolder);
        throw std::runtime_error("openssl could not make the test certificate");
    }

    int toServer[2];
    int fromServer[2];
    // O_CLOEXEC keeps the pipe ends out of the children; the dup2 copies onto 0 and 1 do not
    // inherit the flag, so the server still gets them.
    if (::pipe2(toServer, O_CLOEXEC) != 0 || ::pipe2(fromServer, O_CLOEXEC) != 0) {
        fs::remove_all(fFolder);
        throw std::runtime_error("cannot create pipes for the test server");
    }
    // The server reads from toServer[0] and writes its port to fromServer[1]; the parent then
    // closes its copies of these ends, so that EOF on fromServer shows when the server exits.
    fPid = Spawn({VARNELLE_PYTHON3, VARNELLE_UPDATE_TEST_SERVER, "--root", fRoot, "--cert", fCAFile,
                  "--key", keyFile},
                 toServer[0], fromServer[1]);
    ::close(toServer[0]);
    ::close(fromServer[1]);
    // Kept open for the object's whole life; closing it is what stops the server.
    fStdin = toServer[1];

    std::string line;
    // Reads in 100 ms poll slices until a newline arrives, the deadline passes, or the pipe
    // reports EOF or an error.
    pollfd wait{fromServer[0], POLLIN, 0};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&wait, 1, 100) > 0) {
            char buffer[64];
            const ssize_t got = ::read(fromServer[0], buffer, sizeof(buffer));
            // EOF means the server exited before printing a full line.
            if (got <= 0) {
                break;
            }
            line.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fromServer[0]);
    // atoi takes the leading digits, so "8443\n" gives 8443; an empty or non-numeric line gives 0,
    // which is treated as a failed start.
    const int port = std::atoi(line.c_str());
    if (port <= 0) {
        ::close(fStdin);
        KillAndReap(fPid);
        fs::remove_all(fFolder);
        throw std::runtime_error("the test server did not start");
    }
    fBaseURL = "https://127.0.0.1:" + std::to_string(port);
    fClosedPort = FindClosedPort();
}

TTestServer::~TTestServer()
{
    // Closing its standard input is the server's signal to stop.
    ::close(fStdin);
    // Gives the server 5 s to stop after the EOF before killing it.
    if (!WaitFor(fPid, 5'000)) {
        KillAndReap(fPid);
    }
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove_all(fFolder, ignored);
}

void TTestServer::Put(const std::string& aURLPath, std::string_view aBytes)
{
    // relative_path drops the leading "/", because joining an absolute path would replace fRoot:
    // "/files/a.txt" becomes fRoot/files/a.txt.
    const fs::path file = fs::path(fRoot) / fs::path(aURLPath).relative_path();
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
    // Also catches a file that could not be opened, since the write on a failed stream leaves it
    // failed.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

void TTestServer::Remove(const std::string& aURLPath)
{
    std::error_code ignored;
    // Removing a file that does not exist is not an error.
    fs::remove(fs::path(fRoot) / fs::path(aURLPath).relative_path(), ignored);
}

// Every rule is kept in fRules, and the whole rules file is rewritten on each call, sorted by
// path, for example {"/a.txt": {"status": 500}}. Rule texts and paths are inserted verbatim,
// without escaping.
void TTestServer::SetRule(const std::string& aURLPath, const std::string& aRuleJson)
{
    if (aRuleJson.empty()) {
        fRules.erase(aURLPath);
    } else {
        fRules[aURLPath] = aRuleJson;
    }
    std::string json = "{";
    for (const auto& [path, rule] : fRules) {
        // json.size() > 1 means an entry already follows the "{", so a comma is needed.
        json += (json.size() > 1 ? ",\n\"" : "\n\"") + path + "\": " + rule;
    }
    json += "\n}\n";
    // Written beside and renamed, so the server never reads half a file.
    const std::string temporary = fRoot + "/.rules.json.new";
    std::ofstream(temporary, std::ios::trunc) << json;
    // The rename replaces the old rules file in one step, since both names are in the same folder.
    fs::rename(temporary, fRoot + "/.rules.json");
}

// Each log line is "METHOD path", and aPrefix is matched against the text after the first blank:
// "HEAD /x/y" matches "/x". A missing log gives an empty list.
std::vector<std::string> TTestServer::Requests(const std::string& aPrefix) const
{
    std::vector<std::string> requests;
    std::ifstream in(fRoot + "/.requests.log");
    std::string line;
    while (std::getline(in, line)) {
        const auto blank = line.find(' ');
        // The comparison is limited to aPrefix.size() characters, so a path shorter than the
        // prefix does not match.
        if (blank != std::string::npos && line.compare(blank + 1, aPrefix.size(), aPrefix) == 0) {
            requests.push_back(line);
        }
    }
    return requests;
}

// Each call makes a new random key pair.
TTestSigningKey MakeTestSigningKey()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!context || EVP_PKEY_keygen_init(context) <= 0 || EVP_PKEY_keygen(context, &key) <= 0) {
        EVP_PKEY_CTX_free(context);
        throw std::runtime_error("cannot make an Ed25519 key");
    }
    EVP_PKEY_CTX_free(context);
    unsigned char privateKey[32];
    unsigned char publicKey[32];
    size_t privateLength = sizeof(privateKey);
    size_t publicLength = sizeof(publicKey);
    // Ed25519 keys are 32 bytes raw; the private part is the seed.
    EVP_PKEY_get_raw_private_key(key, privateKey, &privateLength);
    EVP_PKEY_get_raw_public_key(key, publicKey, &publicLength);
    EVP_PKEY_free(key);
    // The private key stays as raw bytes; the public key becomes 64 hex characters.
    return {std::string(reinterpret_cast<const char*>(privateKey), privateLength),
            HexOf(publicKey, publicLength)};
}

// Ed25519 signs the message in one pass, so no digest is given to EVP_DigestSignInit.
std::string SignForTest(const TTestSigningKey& aKey, std::string_view aMessage)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(aKey.PrivateKey.data()),
        aKey.PrivateKey.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t length = sizeof(signature);
    // Short-circuiting skips the signing steps when the key or the context could not be made; both
    // are freed below either way.
    const bool signed_ = key && context &&
                         EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) > 0 &&
                         EVP_DigestSign(context, signature, &length,
                                        reinterpret_cast<const unsigned char*>(aMessage.data()),
                                        aMessage.size()) > 0;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    if (!signed_) {
        throw std::runtime_error("cannot sign with the test key");
    }
    return std::string(reinterpret_cast<const char*>(signature), length);
}

std::string Base64ForTest(std::string_view aBytes)
{
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 64 bytes give 88 + 1, and the resize below drops the NUL.
    std::string text((aBytes.size() + 2) / 3 * 4 + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(aBytes.data()),
                                       static_cast<int>(aBytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}
