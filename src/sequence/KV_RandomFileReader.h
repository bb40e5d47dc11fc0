#pragma once

#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SampleType.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// Fetches single records of a FASTA or FASTQ file by byte position: the first record whose
// header line starts at or after the position. Every call starts afresh from its position.
//
// The text encoding comes from the byte-order mark (none: one character per byte; UTF-8;
// UTF-16 little- or big-endian, returned as UTF-8). Positions are absolute byte offsets of the
// file; a position inside the mark reads from the first byte after it.
//
// A missing file shows "Could not read or find file: " through the platform layer (type "n.n.");
// a file that cannot be opened beeps (empty type); a file of another kind is "Unknown". In all
// these cases, and for positions at or beyond the end of the file, ReadSample leaves the sample
// untouched, so callers clear or check it themselves.
class TRandomSequenceReader
{
public:
    explicit TRandomSequenceReader(const std::string& aFileName);
    ~TRandomSequenceReader();
    TRandomSequenceReader(const TRandomSequenceReader&) = delete;
    TRandomSequenceReader& operator=(const TRandomSequenceReader&) = delete;

    // FASTA: the header line gives Name, the lines up to the next header (empty lines left out)
    // are joined into SSSeq. FASTQ: a header is an "@" line whose next line but one starts with
    // "+" (so quality lines that start with "@" are not taken for headers); the line after it is
    // SSSeq. The last record of a file is returned as far as it goes. Read errors throw.
    void ReadSample(int64_t aPosition, TSimpleSequenceSample& aSample);

    // Reads the record at each of aPositions in turn, exactly as ReadSample would read it into a
    // fresh sample (empty where ReadSample would leave the sample untouched), and hands it to
    // aOnSample with the index of its position; aOnSample returns false to stop. Reads at
    // absolute positions without a shared buffer or file position, so any number of threads may
    // call it at once. Positions that lie close together in ascending order share one read of
    // the file. UTF-16 files are not read this way: false, and nothing is read. Read errors throw.
    using TSampleHandler = std::function<bool(std::size_t aIndex, TSimpleSequenceSample& aSample)>;
    bool ReadSamples(std::span<const int64_t> aPositions, const TSampleHandler& aOnSample) const;

    // "FASTA", "FASTQ", "Unknown", "n.n." (file not found) or "" (the file could not be opened).
    std::string mySequenceType;
    int64_t myFileSize = 0;
    // Length of the byte-order mark: 0, 2 or 3, the offset at which the text begins.
    int32_t FS_Offset = 0;
    TTextEncoding Encoding = TTextEncoding::ASCII;

private:
    // Moves to aPosition; false when nothing is left to read there.
    bool StartAt(int64_t aPosition);
    // True when aPosition is the first byte of a line.
    bool AtLineStart(int64_t aPosition);
    void ReadFastaRecord(TSimpleSequenceSample& aSample);
    void ReadFastqRecord(TSimpleSequenceSample& aSample);

    std::unique_ptr<TFileStream> FS;
    std::unique_ptr<TByteSource> fSource;
    std::unique_ptr<TLineReader> SR;
    // The header line at which the last ReadSample stopped.
    std::string LastLine;
};
