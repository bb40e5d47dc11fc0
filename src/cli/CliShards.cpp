/*
 * Writes and reads the tab-separated shard manifest: a magic line with version 1, one "original"
 * line with the source's name, bytes, records and bases, then numbered "part" lines. ReadManifest
 * requires the parts to be numbered from 1 and to follow each other without gaps in both byte
 * offset and first record id. It also requires the last part to end exactly at the original's byte
 * and record totals; the base count is read but never checked against the parts.
 */
#include "cli/CliShards.h"

#include "platform/KV_Platform.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* Magic = "varnelle-shards";

// Every tab yields a field, so "a\t\tb" gives three with an empty middle and an empty line gives
// one empty field; fields[0] therefore always exists.
std::vector<std::string> Fields(const std::string& aLine)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = aLine.find('\t', start);
        fields.push_back(aLine.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// Only non-negative whole numbers with nothing after them are accepted: "12x" and "-3" both throw,
// naming the line.
int64_t Number(const std::string& aText, const std::string& aFileName, int aLine)
{
    int64_t value = -1;
    const auto result = std::from_chars(aText.data(), aText.data() + aText.size(), value);
    if (result.ec != std::errc() || result.ptr != aText.data() + aText.size() || value < 0) {
        throw TFormatError(aFileName + ": line " + std::to_string(aLine) + ": '" + aText +
                           "' is not a whole number");
    }
    return value;
}

} // namespace

std::string FormatManifest(const TShardManifest& aManifest)
{
    std::ostringstream text;
    // Parts are numbered from 1 on writing, matching what ReadManifest demands.
    text << Magic << "\t1\n"
         << "original\t" << aManifest.Original << '\t' << aManifest.Bytes << '\t'
         << aManifest.Records << '\t' << aManifest.Bases << '\n';
    for (std::size_t i = 0; i < aManifest.Parts.size(); ++i) {
        const TShardPart& part = aManifest.Parts[i];
        text << "part\t" << i + 1 << '\t' << part.FileName << '\t' << part.Offset << '\t'
             << part.FirstId << '\t' << part.Bytes << '\t' << part.Records << '\n';
    }
    return text.str();
}

TShardManifest ReadManifest(const std::string& aFileName)
{
    std::ifstream in(aFileName, std::ios::binary);
    if (!in) {
        throw TFileError("Could not read or find file: " + aFileName);
    }
    TShardManifest manifest;
    std::string line;
    int lineNumber = 0;
    bool haveOriginal = false;
    const auto fail = [&](const std::string& aWhat) {
        throw TFormatError(aFileName + ": line " + std::to_string(lineNumber) + ": " + aWhat);
    };
    while (std::getline(in, line)) {
        ++lineNumber;
        const auto fields = Fields(line);
        // The first line must be exactly the magic and version 1, or the file is not taken as a
        // manifest at all.
        if (lineNumber == 1) {
            if (fields.size() != 2 || fields[0] != Magic || fields[1] != "1") {
                throw TFormatError(aFileName + ": not a shard manifest written by split");
            }
        } else if (fields[0] == "original" && fields.size() == 5 && !haveOriginal) {
            manifest.Original = fields[1];
            manifest.Bytes = Number(fields[2], aFileName, lineNumber);
            manifest.Records = Number(fields[3], aFileName, lineNumber);
            manifest.Bases = Number(fields[4], aFileName, lineNumber);
            haveOriginal = true;
        } else if (fields[0] == "part" && fields.size() == 7 && haveOriginal) {
            TShardPart part;
            part.FileName = fields[2];
            part.Offset = Number(fields[3], aFileName, lineNumber);
            part.FirstId = Number(fields[4], aFileName, lineNumber);
            part.Bytes = Number(fields[5], aFileName, lineNumber);
            part.Records = Number(fields[6], aFileName, lineNumber);
            // The first part must start at offset 0 and id 0; after a part with Offset 0, Bytes
            // 1000, FirstId 0 and Records 12, the next must be number 2 with Offset 1000 and
            // FirstId 12.
            const TShardPart* previous = manifest.Parts.empty() ? nullptr : &manifest.Parts.back();
            const int64_t offset = previous ? previous->Offset + previous->Bytes : 0;
            const int64_t firstId = previous ? previous->FirstId + previous->Records : 0;
            if (Number(fields[1], aFileName, lineNumber) !=
                    static_cast<int64_t>(manifest.Parts.size()) + 1 ||
                part.Offset != offset || part.FirstId != firstId) {
                fail("the parts do not follow each other");
            }
            manifest.Parts.push_back(part);
        } else {
            fail("unexpected line");
        }
    }
    if (!haveOriginal || manifest.Parts.empty()) {
        throw TFormatError(aFileName + ": incomplete shard manifest");
    }
    const TShardPart& last = manifest.Parts.back();
    // With an original of 2500 bytes, a last part at offset 1000 must hold exactly 1500 bytes;
    // records are checked the same way.
    if (last.Offset + last.Bytes != manifest.Bytes ||
        last.FirstId + last.Records != manifest.Records) {
        throw TFormatError(aFileName + ": the parts do not cover the original");
    }
    return manifest;
}
