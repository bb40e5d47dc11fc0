#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A shard manifest: how a database was cut into parts at record boundaries, so that the hits
// of a search over one part can be placed in the original. Written by `split`, read by `merge`.
//
// Text, one item per line, fields separated by tabs:
//   varnelle-shards<TAB>1
//   original<TAB>ABSOLUTE NAME<TAB>BYTES<TAB>RECORDS<TAB>BASES
//   part<TAB>NUMBER<TAB>FILE NAME<TAB>BYTE OFFSET<TAB>FIRST RECORD<TAB>BYTES<TAB>RECORDS
// Parts are numbered from 1 in the order they follow each other in the original.
struct TShardPart
{
    std::string FileName; // the part's file name without folder
    int64_t Offset = 0;   // byte of the original where the part begins
    int64_t FirstId = 0;  // 0-based number in the original of the part's first record
    int64_t Bytes = 0;
    int64_t Records = 0;
};

struct TShardManifest
{
    std::string Original; // absolute name of the database as a search names it
    int64_t Bytes = 0;
    int64_t Records = 0;
    int64_t Bases = 0; // sequence letters of all records, for E-values
    std::vector<TShardPart> Parts;
};

std::string FormatManifest(const TShardManifest& aManifest);
// Throws TFormatError naming aFileName for anything that is not a complete, consistent manifest.
TShardManifest ReadManifest(const std::string& aFileName);
