#pragma once

#include "sequence/KV_FileHelper.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The text of a sequence file, whatever holds it: a plain file, a gzip file (one or more
// members), a BGZF file (gzip members of at most 64 KB that say their own size), or bytes held in
// memory (what a pipe delivered). Positions are byte offsets in the text as it reads after
// decompression, so a compressed database and its uncompressed twin share every position.

enum class TCompression
{
    None,
    Gzip,
    Bgzf
};

// Reads the text from a position on. One cursor serves one thread; any number of cursors of one
// text may read at once. Read errors and damaged compressed data throw TFileError or
// TFormatError naming the file and the byte of the file where reading failed.
class TTextCursor : public TByteSource
{
public:
    // The next Read starts at aPosition of the text. Moving forward by a little is cheap for every
    // kind of text; a compressed text otherwise restarts at the nearest access point before it.
    virtual void Seek(int64_t aPosition) = 0;
    // Share of the underlying file consumed so far, 0 to 1 (for progress).
    virtual double Progress() const = 0;
};

// One place where decompression of a plain gzip file can restart: the text position, the file
// position of the first compressed byte and how many of its bits were already used, and the
// 32 KB of text before the point (its dictionary).
struct TAccessPoint
{
    int64_t TextPosition = 0;
    int64_t FilePosition = 0;
    int Bits = 0;
    // The window as recorded; empty for a point loaded from a file, whose window is read from
    // there when the point is used: WindowLength bytes at WindowOffset, with their CRC-32.
    std::vector<unsigned char> Window;
    int64_t WindowOffset = -1;
    uint32_t WindowLength = 0;
    uint32_t WindowCrc = 0;
};

// Access points of one gzip file, with what identifies the file they were made from.
struct TAccessPoints
{
    int64_t FileSize = -1;
    int64_t FileTimeNs = 0;
    int64_t TextSize = -1;
    std::vector<TAccessPoint> Points;
    // The access point file the points were loaded from, which holds their windows.
    std::shared_ptr<TFileStream> WindowFile;
};

// The window of aPoint, one of aPoints, read from their file when needed. Throws TFormatError
// when the window read does not match its length and CRC-32, and TFileError when it cannot be
// read.
std::vector<unsigned char> WindowOf(const TAccessPoints& aPoints, const TAccessPoint& aPoint);

// Text positions between two recorded access points of a plain gzip file.
constexpr int64_t AccessPointSpan = 1 << 18;

// The side file that keeps the access points of a gzip database, or the block table of a BGZF
// database, beside its index file: aIndexFileName with its last extension replaced,
// "reads.fq.kvidx" -> "reads.fq.kvgzi".
std::string AccessPointFileNameOf(const std::string& aIndexFileName);

// Writes aPoints atomically to aFileName: a table of the points, then their windows as they are
// (read back one at a time, unpacking them would cost more than the inflating that follows).
// Throws TFileError.
void SaveAccessPoints(const TAccessPoints& aPoints, const std::string& aFileName);
// The access points in aFileName when they were made from aGzipFileName as it is now (same size
// and modification time) and the file is intact; nullptr otherwise. The file stays open: the
// windows are read from it when used.
std::unique_ptr<TAccessPoints> LoadAccessPoints(const std::string& aFileName,
                                                const std::string& aGzipFileName);

class TSequenceText
{
public:
    virtual ~TSequenceText() = default;

    // A cursor at the start of the text.
    virtual std::unique_ptr<TTextCursor> OpenCursor() const = 0;
    // A cursor for reading the whole text from the start: a BGZF text is then decompressed
    // ahead on a second thread.
    virtual std::unique_ptr<TTextCursor> OpenSequentialCursor() const { return OpenCursor(); }
    // Makes random access cheap: for a plain gzip file, loads the access points from
    // aPointFileName or, when those are missing or stale, makes them by one pass over the file
    // and, with aSave, tries to save them there (a folder that cannot be written is no error);
    // for a BGZF file the same with its block table, made by walking the block headers.
    // Nothing to do for other texts.
    virtual void PrepareRandomAccess(const std::string& aPointFileName, bool aSave)
    {
        (void)aPointFileName;
        (void)aSave;
    }
    // Learns what reading from the start needs: the blocks of a BGZF file, walked over their
    // headers (a file with a member that is no BGZF block is read as plain gzip from then on).
    // Throws TFormatError when the file is truncated. Nothing to do for other texts. Like
    // PrepareRandomAccess, call it before cursors are opened on other threads.
    virtual void PrepareSequentialAccess() {}
    // For a BGZF file whose blocks are known: writes their table atomically to aPointFileName,
    // where PrepareRandomAccess finds it. Nothing to do for other texts. Throws TFileError.
    virtual void SaveBlockTable(const std::string& aPointFileName) const { (void)aPointFileName; }
    // For a plain gzip file: a cursor that records access points as it reads from the start;
    // they are complete when it has read to the end. nullptr for other texts.
    virtual std::unique_ptr<TTextCursor> OpenRecordingCursor(TAccessPoints& aPoints) const
    {
        (void)aPoints;
        return nullptr;
    }

    // The size of the text in bytes; -1 while unknown (a plain gzip file not yet read through).
    int64_t TextSize() const { return fTextSize; }
    TCompression Compression() const { return fCompression; }
    const std::string& FileName() const { return fFileName; }

protected:
    std::string fFileName;
    TCompression fCompression = TCompression::None;
    int64_t fTextSize = -1;
};

// What the open routine found out about a sequence file.
struct TOpenedText
{
    std::shared_ptr<TSequenceText> Text;
    TTextEncoding Encoding = TTextEncoding::ASCII;
    // Length of the byte-order mark at the start of the text: 0, 2 or 3.
    int32_t TextStart = 0;
    // "FASTA", "FASTQ" or "Unknown", from the first non-empty line of the text.
    std::string Type;
};

// Opens a sequence file: the one routine that looks at compression (by content: gzip's magic
// bytes 1F 8B, BGZF by its block size field), the byte-order mark and the type. A pipe or
// another file that cannot be read twice is read once into memory when aAllowPipe is set and
// refused otherwise. Throws TFileError when the file cannot be opened or read (the message says
// why) and TFormatError when its compressed data are damaged.
TOpenedText OpenSequenceFile(const std::string& aFileName, bool aAllowPipe = false);

// The same for bytes already in memory; aName names them in messages. Compressed bytes are
// decompressed here.
TOpenedText OpenSequenceBytes(std::string aBytes, const std::string& aName);

// True when aFileName names a pipe, socket or device rather than a regular file.
bool IsStreamFile(const std::string& aFileName);
