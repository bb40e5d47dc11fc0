#pragma once

#include "KV_TestServer.h"
#include "support/TestSupport.h"
#include "update/KV_UpdateCheck.h"
#include "update/KV_UpdateTransfer.h"

#include <cctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

// One HTTPS server per test process, started on first use.
inline TTestServer& TestServer()
{
    static const std::unique_ptr<TTestServer> server = std::make_unique<TTestServer>();
    return *server;
}

// A test against the local server: the update environment points at the server (under a path
// of this test's own), at its certificate, at an executable "varnelle" in a folder "app" and at
// a documents folder "docs" of a fresh temporary folder. The executable carries version 1.1.0.0.
class TUpdateServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Lower case: the manifest URL is lower-cased as a whole.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        fPrefix = std::string("/") + test->test_suite_name() + "." + test->name();
        for (char& c : fPrefix) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::filesystem::create_directories(AppPath());
        WriteFile(ExeName(), "old program " + MakeVersionInfo("Varnelle", "1.1.0.0"));
        TUpdateEnvironment environment;
        environment.UpdateXMLPath = Server().BaseURL() + fPrefix + "/download/update";
        environment.CAFile = Server().CAFile();
        environment.ExeName = ExeName();
        environment.DocumentsPath = fTemp.Path() + "/docs";
        SetUpdateEnvironment(environment);
    }

    void TearDown() override { SetUpdateEnvironment(BuildUpdateEnvironment()); }

    TTestServer& Server() { return TestServer(); }
    // Full URL and server path of aPath under this test's own prefix.
    std::string URL(const std::string& aPath) { return Server().BaseURL() + fPrefix + aPath; }
    std::string ServerPath(const std::string& aPath) { return fPrefix + aPath; }
    void Put(const std::string& aPath, std::string_view aBytes)
    {
        Server().Put(fPrefix + aPath, aBytes);
    }
    void Rule(const std::string& aPath, const std::string& aJson)
    {
        Server().SetRule(fPrefix + aPath, aJson);
    }
    std::vector<std::string> Requests() { return Server().Requests(fPrefix); }
    void PutManifest(std::string_view aXml) { Put("/download/update/varnelle.xml", aXml); }

    std::string AppPath() const { return fTemp.Path() + "/app"; }
    std::string DataPath() const { return fTemp.Path() + "/docs/Kelvora/varnelle"; }
    std::string ExeName() const { return AppPath() + "/varnelle"; }
    const TTempDir& Temp() const { return fTemp; }

    TTempDir fTemp;
    std::string fPrefix;
};
