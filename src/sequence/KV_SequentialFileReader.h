#pragma once

#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SampleType.h"
#include "sequence/KV_SequenceSource.h"

#include <cstdint>
#include <memory>
#include <string>

// Reads a FASTA or FASTQ database from its beginning to its end, one record per call, and tells
// at which byte the following record begins. Positions are exact byte offsets of header lines,
// whatever the line ends (LF, CRLF, lone CR, a last line without line end). A compressed file
// (gzip or BGZF, told by its content) is read as its uncompressed text, and positions count in
// that text. A UTF-8 byte-order mark at the start is skipped; UTF-16 text (with its mark) is
// decoded to UTF-8, and its positions then count decoded bytes; all other bytes are read one
// character per byte.
//
// The type is taken from the first non-empty line: ">" FASTA, "@" FASTQ, anything else (or no
// such line) "Unknown". A missing file shows "Could not read or find file: " through the platform
// layer and has the type "n.n."; a file that cannot be opened or whose compressed start is damaged
// has an empty type and the cause in OpenError. Both then behave like an empty file.
class TSequentialSequenceFileReader
{
public:
    // aAllowPipe: a pipe or device is read once into memory (otherwise it cannot be opened).
    explicit TSequentialSequenceFileReader(const std::string& aFileName, bool aAllowPipe = false);
    // Reads a text opened already (for example bytes that came through a pipe).
    explicit TSequentialSequenceFileReader(TOpenedText aText);
    ~TSequentialSequenceFileReader();
    TSequentialSequenceFileReader(const TSequentialSequenceFileReader&) = delete;
    TSequentialSequenceFileReader& operator=(const TSequentialSequenceFileReader&) = delete;

    // Reads the next record into aSample and returns the byte position of the record after it,
    // or -1 when the end of the file was reached (aSample then holds the last record).
    //
    // FASTA: text before the first header and empty lines are skipped; a header followed by a
    // header gives an empty SSSeq. When the file is already at its end on entry, aSample is left
    // as it was and the result is -1.
    // FASTQ: four lines make a record (name from the first, sequence from the second); empty
    // lines between records are skipped; a truncated last record is read as far as it goes.
    // A FASTQ sequence may be wrapped over several lines up to the "+" line; its qualities then
    // span as many letters.
    // Other types: -1 at once, aSample untouched. Read errors throw TFileError, damaged
    // compressed data TFormatError, both naming the file and the byte where reading failed.
    int64_t ReadSample(TSimpleSequenceSample& aSample);

    // For a plain gzip file: records access points while reading from the start and writes them
    // to aFileName (SaveAccessPoints) when the end is reached; for a BGZF file: writes its block
    // table there then. Call before the first ReadSample; does nothing for other files.
    void KeepAccessPoints(const std::string& aFileName);

    // Share of the file read so far, 0 to 1 (compressed bytes for a compressed file).
    double Progress() const;

    // "FASTA", "FASTQ", "Unknown", "n.n." (file not found) or "" (the file could not be opened).
    std::string mySequenceType;
    // The size of the file in bytes when it was opened; for a compressed file the size of its
    // text when known without reading it (BGZF), otherwise the size of the file.
    int64_t myFileSize = 0;
    // Bytes consumed so far: the offset just behind the last line read.
    int64_t BytesRead = 0;
    TTextEncoding Encoding = TTextEncoding::ASCII;
    TCompression Compression = TCompression::None;
    // Why the file could not be opened, when the type is "".
    std::string OpenError;

private:
    void Start(TOpenedText aText);

    TOpenedText fText;
    std::unique_ptr<TTextCursor> fCursor;
    std::unique_ptr<TUtf16Source> fUtf16;
    std::unique_ptr<TLineReader> fLines;
    // The previous call stopped in front of the next record's header.
    bool fHeaderPending = false;
    std::string fPointFileName;
    std::unique_ptr<TAccessPoints> fPoints;
};
