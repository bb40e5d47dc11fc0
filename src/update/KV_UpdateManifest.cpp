/*
 * Reads an update manifest's XML into a TManifest and turns its expiry text into seconds since
 * 1970. ParseManifest loads the bytes with pugixml and hands each child of the root element to
 * ProcessNode. ProcessNode matches element names without regard to case, fills the release, base
 * URL and file fields, and then recurses into the element's children one level deeper. The base
 * path lives in the TManifest being filled, so each file's size is asked of the caller's lookup
 * with whatever baseurl came before it in document order. A stop request ends the walk early, and
 * so does the depth bound, which halts recursion.
 */
#include "update/KV_UpdateManifest.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <pugixml.hpp>

namespace {

// True only for exactly 64 hexadecimal digits in either case; empty text, 63 or 65 digits, or a
// single 'g' all fail.
bool IsSha256Hex(const std::string& aText)
{
    return aText.size() == 64 && std::all_of(aText.begin(), aText.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The default applies only when the attribute is absent; an attribute written as name="" yields
// the empty string, not the default.
std::string GetAttributeAsString(const pugi::xml_node& ANode,
                                 const char* AAttributeName,
                                 const std::string& ADefaultValue)
{
    const pugi::xml_attribute attribute = ANode.attribute(AAttributeName);
    return attribute ? std::string(attribute.value()) : ADefaultValue;
}

void ProcessNode(const pugi::xml_node& Node,
                 TManifest& aWalk,
                 const TRemoteSizeLookup& aSizeOf,
                 const std::stop_token& aStop,
                 int aDepth)
{
    // Text, comment and other non-element nodes end here, and so does every node once a stop is
    // requested; what was collected before the stop stays in aWalk.
    if (!Node || Node.type() != pugi::node_element || aDepth > MaxManifestDepth ||
        aStop.stop_requested()) {
        return;
    }
    std::string name = Node.name();
    // Lower-cases ASCII letters only, so "BaseURL" and "baseurl" match alike; attribute names
    // below are still matched case-sensitively.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (name == "release") {
        // Each release element overwrites these three fields, so the last one in document order
        // wins, and an attribute it lacks becomes empty.
        aWalk.RemoteVersion = GetAttributeAsString(Node, "version", "");
        aWalk.RemoteInfo = GetAttributeAsString(Node, "info", "");
        aWalk.Expires = GetAttributeAsString(Node, "expires", "");
    } else if (name == "baseurl") {
        aWalk.RemoteBasePath = GetAttributeAsString(Node, "path", "");
        // TManifest keeps the base path without a trailing slash, which the single "/" inserted
        // when joining a file's URL relies on.
        RemoveTerminalSlash(aWalk.RemoteBasePath);
    } else if (name == "file") {
        const std::string fileName = RemoveLeadingSlash(GetAttributeAsString(Node, "name", ""));
        if (!fileName.empty()) {
            TFileRecord record;
            record.filename = fileName;
            record.destdir = GetAttributeAsString(Node, "destdir", "[applicationdatapath]");
            // The size comes from the base URL known at this point of the walk.
            record.size = aSizeOf(aWalk.RemoteBasePath + "/" + fileName);
            record.sha256 = GetAttributeAsString(Node, "sha256", "");
            // A rejected file is not collected, and its child elements are not visited; sibling
            // and later elements are still walked and can still add files.
            if (!IsSha256Hex(record.sha256) || record.size > MaxUpdateFileBytes) {
                aWalk.Rejected = true;
                return;
            }
            // An unknown size arrives from the lookup as 0 and adds nothing to the total.
            aWalk.RemoteDownloadSize += record.size;
            aWalk.RemoteFile.push_back(std::move(record));
        }
    }
    // Each level adds one to aDepth, so the recursion never goes deeper than MaxManifestDepth
    // calls.
    for (pugi::xml_node child = Node.first_child(); child; child = child.next_sibling()) {
        ProcessNode(child, aWalk, aSizeOf, aStop, aDepth + 1);
    }
}

} // namespace

bool ParseManifest(std::string_view aBytes,
                   TManifest& aManifest,
                   const TRemoteSizeLookup& aSizeOf,
                   std::stop_token aStop)
{
    // pugixml's default parse skips the DOCTYPE and expands only XML's own entities.
    pugi::xml_document document;
    // On malformed XML the function returns before aManifest is touched.
    if (!document.load_buffer(aBytes.data(), aBytes.size(), pugi::parse_default)) {
        return false;
    }
    // The root element's own name is never matched; its children start at depth 1. True is
    // returned even after a stop or a rejected file, so callers must check aStop and Rejected
    // themselves.
    for (pugi::xml_node node = document.document_element().first_child(); node;
         node = node.next_sibling()) {
        ProcessNode(node, aManifest, aSizeOf, aStop, 1);
    }
    return true;
}

// "YYYY-MM-DD" (the end of that day, UTC) or "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970;
// nullopt for anything else.
std::optional<int64_t> ParseExpiry(const std::string& aText)
{
    // Hour, minute and second default to 23:59:59, so the date-only form means the last second of
    // that day.
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 23;
    int minute = 59;
    int second = 59;
    char rest = 0;
    if (aText.size() == 10) {
        // With the length fixed at 10, a count of exactly 3 also refuses texts whose fields come
        // out short and leave a character over for %c.
        if (std::sscanf(aText.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &rest) != 3) {
            return std::nullopt;
        }
    } else if (aText.size() == 20) {
        // sscanf's count stops at 6 even when the literal 'Z' fails to match, so the last
        // character is checked separately.
        if (std::sscanf(aText.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%c", &year, &month, &day, &hour,
                        &minute, &second, &rest) != 6 ||
            aText.back() != 'Z') {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // A second of 60 passes for a leap second; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        year < 1970) {
        return std::nullopt;
    }
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    // timegm reads the fields as UTC, whatever the local zone; tm_year counts from 1900 and tm_mon
    // from 0.
    return static_cast<int64_t>(::timegm(&time));
}
