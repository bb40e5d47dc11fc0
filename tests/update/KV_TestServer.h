#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// An HTTPS server on 127.0.0.1 for the update tests: a Python process started with a
// certificate made for it (openssl), serving a temporary folder. It never listens on any other
// address and stops when this object goes, or by itself after 15 minutes.
class TTestServer
{
public:
    // Throws std::runtime_error when the certificate or the server cannot be made within 30 s.
    TTestServer();
    ~TTestServer();
    TTestServer(const TTestServer&) = delete;
    TTestServer& operator=(const TTestServer&) = delete;

    // "https://127.0.0.1:<port>"
    const std::string& BaseURL() const { return fBaseURL; }
    // The PEM certificate that the client must trust to reach this server.
    const std::string& CAFile() const { return fCAFile; }
    // A port on 127.0.0.1 where nothing listens.
    int ClosedPort() const { return fClosedPort; }

    // Serves aBytes at aURLPath ("/t1/download/update/varnelle.xml").
    void Put(const std::string& aURLPath, std::string_view aBytes);
    void Remove(const std::string& aURLPath);
    // Gives aURLPath a behaviour of the server script: aRuleJson is a JSON object such as
    // {"truncate": 10}; an empty string removes the rule.
    void SetRule(const std::string& aURLPath, const std::string& aRuleJson);
    // "METHOD path" of every request so far whose path starts with aPrefix, in order.
    std::vector<std::string> Requests(const std::string& aPrefix) const;

private:
    std::string fFolder;
    std::string fRoot;
    std::string fCAFile;
    std::string fBaseURL;
    std::map<std::string, std::string> fRules;
    int fClosedPort = 0;
    int fPid = -1;
    int fStdin = -1;
};

// Ed25519 signing for tests that publish signed manifests.
struct TTestSigningKey
{
    std::string PrivateKey; // raw 32-byte seed
    std::string PublicKeyHex;
};
TTestSigningKey MakeTestSigningKey();
// The raw 64-byte signature of aMessage.
std::string SignForTest(const TTestSigningKey& aKey, std::string_view aMessage);
std::string Base64ForTest(std::string_view aBytes);
