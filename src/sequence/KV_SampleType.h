#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One sequence record as read from a sequence file.
struct TSimpleSequenceSample
{
    // The header line without its marker (">" or "@"); nothing else removed, no trimming.
    std::string Name;
    // The sequence line or lines joined without separators, exactly as read.
    std::string SSSeq;
    // Carried with the record; the readers and the writer neither set nor read it.
    bool RevCompFlag = false;
};

// One occurrence of a k-mer in a database. These 8 bytes are also the occurrence entry of the
// index file: ID then Offset, each a little-endian uint32.
struct TIndexCol
{
    uint32_t ID;     // 0-based ordinal of the record in its database file
    uint32_t Offset; // 1-based position of the k-mer's first base within that record's SSSeq
};
static_assert(sizeof(TIndexCol) == 8);

using TIndexColArray = std::vector<TIndexCol>;

// Capacity of a builder bucket: a bucket is written out when it holds this many occurrences.
constexpr uint32_t FlushDepth = 8000;

// The index builder's in-memory bucket for one k-mer value: entries 0 .. count - 1 are valid,
// in the order in which they were added.
struct TIndexRow
{
    uint16_t count = 0;
    TIndexCol Entry[FlushDepth];
};

// The index directory entry of one k-mer value. On disk: count (uint32), 4 zero bytes,
// FilePosition (int64), 16 bytes in all.
struct TFilePosEntry
{
    uint32_t count = 0;
    int64_t FilePosition = -1; // offset of the k-mer's block in the index file; -1 when count is 0
};
static_assert(sizeof(TFilePosEntry) == 16);
