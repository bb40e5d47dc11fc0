/*
 * Reads and writes a query field that may put a bracketed byte position in front of a file name;
 * MakeQueryField writes the form ParseQueryField reads.
 */
#include "query/KV_QueryInput.h"

#include "platform/KV_Platform.h"

TQueryField ParseQueryField(const std::string& aText)
{
    // Text without a leading '[' or without any ']' stays the file name, at position 0.
    TQueryField field{aText, 0};
    if (!aText.empty() && aText[0] == '[') {
        const auto close = aText.find(']');
        if (close != std::string::npos) {
            field.FilePosition = StrToInt64(std::string_view(aText).substr(1, close - 1));
            field.FileName = aText.substr(close + 1);
        }
    }
    return field;
}

std::string MakeQueryField(int64_t aFilePosition, const std::string& aFileName)
{
    std::string field = "[";
    field += std::to_string(aFilePosition);
    field += ']';
    field += aFileName;
    return field;
}
