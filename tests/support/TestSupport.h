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

// How long a requested stop may take to act in a test: generous, since the test may share a
// loaded machine (two cores under eight busy processes took 5.9 s where an idle one takes a few
// milliseconds), and more so under ThreadSanitizer, which slows every memory access of the work
// done between two checks. The work stopped in these tests takes far longer when not stopped.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds StopBound{40};
#else
inline constexpr std::chrono::seconds StopBound{15};
#endif
