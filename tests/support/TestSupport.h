#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// A fresh folder for one test, removed with everything in it when the test ends.
class TTempDir
{
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return fPath; }
    // The path of aName inside the folder.
    std::string File(std::string_view aName) const;

private:
    std::string fPath;
};

void WriteFile(const std::string& aFileName, std::string_view aBytes);
std::string ReadFile(const std::string& aFileName);
// Names of the entries of aFolder, sorted; empty when it does not exist.
std::vector<std::string> ListFolder(const std::string& aFolder);
// The path of a fixture file in tests/data.
std::string TestData(std::string_view aName);

// Collects every text shown through the platform's message hook while it lives.
class TMessageCapture
{
public:
    TMessageCapture();
    ~TMessageCapture();
    TMessageCapture(const TMessageCapture&) = delete;
    TMessageCapture& operator=(const TMessageCapture&) = delete;

    const std::vector<std::string>& Messages() const { return fMessages; }

private:
    std::vector<std::string> fMessages;
};

// How long a requested stop may take to act in a test: generous, and more so under
// ThreadSanitizer, which slows every memory access of the work done between two checks.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds StopBound{30};
#else
inline constexpr std::chrono::seconds StopBound{5};
#endif
