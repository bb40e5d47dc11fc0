#pragma once

#include <cstdint>
#include <string>

// The query field of a search: a file name, optionally preceded by "[" + byte position + "]",
// which selects the record at or after that position instead of the first one. A hit's
// "Search ..." action writes such a prefix.
struct TQueryField
{
    std::string FileName;
    int64_t FilePosition = 0;
};

// Splits the field. The prefix counts only when the text starts with "[" and holds a "]"; the
// text between them must be a whole number (TFormatError otherwise, with the platform's
// "'...' ist kein gültiger Integerwert"). Positions are 64-bit.
TQueryField ParseQueryField(const std::string& aText);

// "[" + position + "]" + file name.
std::string MakeQueryField(int64_t aFilePosition, const std::string& aFileName);
