/*
 * Test helpers. They provide a temporary folder removed with its contents on destruction,
 * whole-file binary write and read that throw std::runtime_error on failure, a sorted folder
 * listing and paths into the test data folder. TMessageCapture collects shown messages through a
 * hook from its construction to its destruction.
 */
#include "support/TestSupport.h"

#include "platform/KV_Platform.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TTempDir::TTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "varnelle-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, hence the writable data().
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    fPath = pattern;
}

TTempDir::~TTempDir()
{
    // The error code keeps removal failures from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(fPath, ignored);
}

std::string TTempDir::File(std::string_view aName) const
{
    return fPath + "/" + std::string(aName);
}

void WriteFile(const std::string& aFileName, std::string_view aBytes)
{
    std::ofstream out(aFileName, std::ios::binary | std::ios::trunc);
    out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + aFileName);
    }
}

std::string ReadFile(const std::string& aFileName)
{
    std::ifstream in(aFileName, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + aFileName);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> ListFolder(const std::string& aFolder)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a missing folder yields an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(aFolder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string TestData(std::string_view aName)
{
    return std::string(VARNELLE_TEST_DATA) + "/" + std::string(aName);
}

TMessageCapture::TMessageCapture()
{
    // The destructor clears the hook, so this lambda's captured this is not called after the
    // capture ends.
    SetShowMessageHook([this](const std::string& aText) { fMessages.push_back(aText); });
}

TMessageCapture::~TMessageCapture()
{
    SetShowMessageHook(nullptr);
}
