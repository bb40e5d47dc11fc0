#pragma once

#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SampleType.h"

#include <cstdint>
#include <memory>
#include <string>

// Reads a FASTA or FASTQ database from its beginning to its end, one record per call, and tells
// at which byte the following record begins. Positions are exact byte offsets of header lines,
// whatever the line ends (LF, CRLF, lone CR, a last line without line end). A UTF-8 byte-order
// mark at the start is skipped; all other bytes are read one character per byte.
//
// The type is taken from the first non-empty line: ">" FASTA, "@" FASTQ, anything else (or no
// such line) "Unknown". A missing file shows "Could not read or find file: " through the platform
// layer and has the type "n.n."; a file that cannot be opened has an empty type. Both then
// behave like an empty file.
class TSequentialSequenceFileReader
{
public:
    explicit TSequentialSequenceFileReader(const std::string& aFileName);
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
    // Other types: -1 at once, aSample untouched. Read errors throw TFileError.
    int64_t ReadSample(TSimpleSequenceSample& aSample);

    // "FASTA", "FASTQ", "Unknown", "n.n." (file not found) or "" (the file could not be opened).
    std::string mySequenceType;
    // The size of the file in bytes when it was opened.
    int64_t myFileSize = 0;
    // Bytes consumed so far: the offset just behind the last line read.
    int64_t BytesRead = 0;

private:
    int64_t ReadFastaSample(TSimpleSequenceSample& aSample);
    int64_t ReadFastqSample(TSimpleSequenceSample& aSample);

    std::unique_ptr<TFileStream> fFile;
    std::unique_ptr<TStreamSource> fSource;
    std::unique_ptr<TLineReader> fLines;
    // The header of the next record, read ahead by the previous call; empty when none.
    std::string LastLine;
};
