#pragma once

#include "platform/KV_Errors.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TFileStream;

// The k-mer index file (.kvidx): its layout, its header written and read, and the structures
// that are stored in it. The builder (TKVIndex) writes it and the reader (TDBIndexReader) reads
// it through this module alone.
//
// All numbers are little-endian, all text UTF-16LE without terminator or byte-order mark. SLen is
// the length of the stored database name in UTF-16 code units.
//
//   offset          size        field
//   0               20          magic "kvidx__1.0" (MagicString)
//   20              2           kmerSize, uint16, 8
//   22              4           SequenceCount, uint32: number of sequence IDs
//   26              4           SLen, uint32
//   30              2*SLen      the database file name as the builder was given it
//   30 + 2*SLen     4           FLen, uint32, 5
//   34 + 2*SLen     10          format word "FASTA" (FormatIndicator), for every database
//   44 + 2*SLen     8           SeqIdxFileSize, int64: 8 * SequenceCount
//   52 + 2*SLen     8           KmersFileSize, int64: always -1
//   OffsetPart2 = 60 + 2*SLen   SequenceCount int64 record positions, ID order (ID 0 at 0)
//   OffsetPart3 = OffsetPart2 + 8*SequenceCount
//                               65,536 directory entries of 16 bytes (TFilePosEntry), by k-mer
//                               value: count uint32, 4 zero bytes, FilePosition int64 (-1 when
//                               count 0)
//   OffsetPart4 = OffsetPart3 + 1,048,576
//                               one block per occurring k-mer value, ascending value, no gaps:
//                               count uint32, then count TIndexCol (ID uint32, Offset uint32)
//                               in the order met (ascending ID, then ascending Offset)
//
// The file ends with the last block.

inline constexpr std::u16string_view MagicString = u"kvidx__1.0";
inline constexpr std::u16string_view FormatIndicator = u"FASTA";
// The only k-mer length the format is written and read with.
inline constexpr uint16_t IndexKmerSize = 8;
// Number of k-mer values and so of directory entries.
inline constexpr uint32_t IndexDirectoryLength = 65536;
inline constexpr int64_t IndexDirectoryBytes = int64_t{IndexDirectoryLength} * 16;
// Longest stored database name the reader accepts, in UTF-16 code units.
inline constexpr uint32_t MaxStoredNameLength = 1 << 16;
// Longest format word the reader accepts, in UTF-16 code units.
inline constexpr uint32_t MaxFormatWordLength = 64;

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

// A builder's in-memory bucket for one k-mer value: entries 0 .. count - 1 are valid, in the
// order in which they were added.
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

// The header fields, and where the parts after it begin.
struct TIndexHeader
{
    uint16_t kmerSize = IndexKmerSize;
    uint32_t SequenceCount = 0;
    std::string DatabaseName; // UTF-8 here (see Utf8ToUtf16)
    // Lengths as stored, in UTF-16 code units: they place the parts after the header.
    uint32_t NameUnits = 0;
    uint32_t FormatUnits = static_cast<uint32_t>(FormatIndicator.size());

    int64_t OffsetPart2() const;
    int64_t OffsetPart3() const { return OffsetPart2() + 8 * int64_t{SequenceCount}; }
    int64_t OffsetPart4() const { return OffsetPart3() + IndexDirectoryBytes; }
};

// The header the builder writes for a database of aSequenceCount records, named aDatabaseName.
// Throws TIndexError when the name is longer than MaxStoredNameLength.
TIndexHeader MakeIndexHeader(uint32_t aSequenceCount, const std::string& aDatabaseName);

// The header of MakeIndexHeader as it goes to disk: OffsetPart2() bytes.
std::string IndexHeaderBytes(const TIndexHeader& aHeader);

// The magic as it stands at the start of every index file.
std::string IndexMagicBytes();

// A header that the builder would not have written: the message says what is wrong, without the
// file name, which the caller adds.
class TIndexHeaderError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Reads the header of an index file of aFileSize bytes. Accepts only what IndexHeaderBytes
// writes and rejects, with a TIndexHeaderError:
// - a file shorter than the fixed part, or without the magic;
// - a k-mer size other than IndexKmerSize;
// - a stored name or format word longer than their limits or past the end of the file;
// - a stored position-table size other than 8 per sequence.
// The parts after the header are not looked at.
TIndexHeader ReadIndexHeader(TFileStream& aStream, int64_t aFileSize);

// One directory entry as it goes to disk, appended to aOut.
void AppendDirectoryEntry(std::string& aOut, uint32_t aCount, int64_t aFilePosition);

// Stored names are UTF-8 here and UTF-16LE on disk. Bytes that are not valid UTF-8 (file names
// may hold any bytes) travel as the lone surrogates U+DC80..U+DCFF, so that every name survives
// the round trip unchanged.
std::u16string Utf8ToUtf16(std::string_view aText);
std::string Utf16ToUtf8(std::u16string_view aText);

// 1234567 -> "1,234,567", as the messages about index files write numbers.
std::string GroupedNumber(int64_t aValue);
