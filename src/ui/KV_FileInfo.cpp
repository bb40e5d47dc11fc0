#include "ui/KV_FileInfo.h"

#include "update/KV_UpdateCheck.h"

#include <QCoreApplication>

namespace {

bool IsBlankOrControl(char c)
{
    return static_cast<unsigned char>(c) <= ' ' || c == '\x7F';
}

} // namespace

std::string GetLocalFileInfo(const std::string& filename)
{
    // The version block that the build embeds in every program is found in the file itself, so
    // this reports what the file on disk carries, like a version resource would.
    std::string internalName;
    std::string fileVersion;
    if (!GetLocalFileInfo(internalName, fileVersion, filename)) {
        return {};
    }
    std::size_t first = 0;
    std::size_t last = fileVersion.size();
    while (first < last && IsBlankOrControl(fileVersion[first])) {
        ++first;
    }
    while (last > first && IsBlankOrControl(fileVersion[last - 1])) {
        --last;
    }
    return fileVersion.substr(first, last - first);
}

std::string RunningExecutableName()
{
    return QCoreApplication::applicationFilePath().toStdString();
}
