#pragma once

#include <string>

// The file version of the executable file `filename`, as the build wrote it into the program
// ("1.1.0.0"), trimmed of blanks and control characters; empty when the file has no version
// information or cannot be read.
std::string GetLocalFileInfo(const std::string& filename);

// The full path of the running executable.
std::string RunningExecutableName();
