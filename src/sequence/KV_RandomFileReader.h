#pragma once

#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SampleType.h"
#include "sequence/KV_SequenceSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

class TMemoryLines;

// Fetches single records of a FASTA or FASTQ file by byte position: the first record whose
// header line starts at or after the position. Every call starts afresh from its position.
//
// The text encoding comes from the byte-order mark (none: one character per byte; UTF-8;
// UTF-16 little- or big-endian, returned as UTF-8). Positions are absolute byte offsets of the
// text: of the file, or of its uncompressed text when it is compressed (gzip or BGZF, told by
// content); a position inside the mark reads from the first byte after it. A BGZF file is read
// through its blocks, inflated only as far as a record needs; a plain gzip file restarts at the
// nearest access point before the position. The block table or the access points are kept in a
// side file (see AccessPointFileNameOf) or made when the file is opened (a walk over the block
// headers, one pass over a plain gzip file).
//
// A missing file shows "Could not read or find file: " through the platform layer (type "n.n.");
// a file that cannot be opened beeps (empty type); a file of another kind is "Unknown". In all
// these cases, and for positions at or beyond the end of the file, ReadSample leaves the sample
// untouched, so callers clear or check it themselves.
class TRandomSequenceReader
{
public:
    // Access points of a plain gzip file are made by one pass and kept in memory.
    explicit TRandomSequenceReader(const std::string& aFileName);
    // The same, loading the access points (or a BGZF file's block table) from aPointFileName and
    // saving them there when they had to be made.
    TRandomSequenceReader(const std::string& aFileName, const std::string& aPointFileName);
    // Reads a text opened already (for example bytes that came through a pipe).
    explicit TRandomSequenceReader(TOpenedText aText);
    ~TRandomSequenceReader();
    TRandomSequenceReader(const TRandomSequenceReader&) = delete;
    TRandomSequenceReader& operator=(const TRandomSequenceReader&) = delete;

    // FASTA: the header line gives Name, the lines up to the next header (empty lines left out)
    // are joined into SSSeq. FASTQ: a header is an "@" line whose next line but one starts with
    // "+" (so quality lines that start with "@" are not taken for headers); the line after it is
    // SSSeq (joined when wrapped over lines up to the "+" line). The last record of a file is
    // returned as far as it goes. Read errors and damaged compressed data throw.
    void ReadSample(int64_t aPosition, TSimpleSequenceSample& aSample);

    // Reads the record at each of aPositions in turn, exactly as ReadSample would read it into a
    // fresh sample (empty where ReadSample would leave the sample untouched), and hands it to
    // aOnSample with the index of its position; aOnSample returns false to stop. Reads at
    // absolute positions without a shared buffer or file position, so any number of threads may
    // call it at once. Positions in ascending order are read in one forward pass where they lie
    // close together (one inflate for a compressed file). UTF-16 files are not read this way:
    // false, and nothing is read. Read errors throw.
    // With aStartBytes (two per position), the byte before each position and the byte at it go
    // there, as read, before its record is handed over, where the record is read from a stretch
    // of an uncompressed text; elsewhere they stay as they are.
    using TSampleHandler = std::function<bool(std::size_t aIndex, TSimpleSequenceSample& aSample)>;
    bool ReadSamples(std::span<const int64_t> aPositions,
                     const TSampleHandler& aOnSample,
                     std::span<unsigned char> aStartBytes = {}) const;

    // "FASTA", "FASTQ", "Unknown", "n.n." (file not found) or "" (the file could not be opened).
    std::string mySequenceType;
    // The size of the text (uncompressed, for a compressed file).
    int64_t myFileSize = 0;
    // Length of the byte-order mark: 0, 2 or 3, the offset at which the text begins.
    int32_t FS_Offset = 0;
    TTextEncoding Encoding = TTextEncoding::ASCII;
    TCompression Compression = TCompression::None;
    // Why the file could not be opened, when the type is "".
    std::string OpenError;

private:
    // A cursor with its line reader: one per thread.
    struct TReadState;

    void Open(const std::string& aFileName, const std::string& aPointFileName, bool aSavePoints);
    void Start(TOpenedText aText);
    std::unique_ptr<TReadState> NewState(std::size_t aBufferSize) const;
    // The record at or after aPosition, as ReadSample reads it.
    void ReadRecord(TReadState& aState, int64_t aPosition, TSimpleSequenceSample& aSample) const;
    // ReadSamples of an uncompressed text: stretches of many records read at once and parsed
    // in memory.
    void ReadStretches(std::span<const int64_t> aPositions,
                       const TSampleHandler& aOnSample,
                       std::span<unsigned char> aStartBytes) const;
    // The record of a stretch whose byte aStart is the position asked for, into aSample (cleared
    // first); false when the record runs past the stretch, which is not the end of the text.
    bool
    ParseRecord(TMemoryLines& aLines, std::size_t aStart, TSimpleSequenceSample& aSample) const;

    TOpenedText fText;
    std::unique_ptr<TReadState> fState;
};
