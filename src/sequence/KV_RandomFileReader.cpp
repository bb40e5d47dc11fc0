/*
 * Fetches FASTA and FASTQ records by byte position from a text opened through OpenSequenceFile or
 * handed in already opened. Start keeps the text and copies its type, encoding, mark length,
 * compression and size into the public fields. Every read goes through a TReadState: a cursor
 * whose bytes pass, for UTF-16, through a decoder into a line reader. ReadRecord steps back one
 * byte or code unit to see whether the position starts a line, skips the rest of that line when it
 * does not, then parses. ReadSample uses the one state made at Start; ReadSamples opens its own
 * cursor per call and, for uncompressed text, parses stretches of many records in memory, handing
 * records too long for a stretch to ReadRecord.
 */
#include "sequence/KV_RandomFileReader.h"

#include "platform/KV_Platform.h"
#include "sequence/KV_SequenceRecords.h"

#include <algorithm>
#include <vector>

namespace {

// A single fetch reads little; a run of fetches in file order reads on through a larger buffer.
constexpr std::size_t RandomBufferSize = 4096;
constexpr std::size_t BatchBufferSize = 16384;
// An uncompressed text is read in stretches that hold many records, parsed where they lie: a
// stretch reaches this far past the last position it serves (a short-read record or two)...
constexpr int64_t StretchTail = 4096;
// ... takes in the next position while that lies this close...
constexpr int64_t StretchGap = 1 << 16;
// ... and grows no larger than this; a longer record is left to the line reader.
constexpr int64_t StretchLimit = 1 << 24;

bool IsUtf16(TTextEncoding aEncoding)
{
    return aEncoding == TTextEncoding::UTF16LE || aEncoding == TTextEncoding::UTF16BE;
}

} // namespace

// Members are destroyed in reverse order, so Lines goes before the decoder and cursor it reads
// from, and Utf16 before Cursor.
struct TRandomSequenceReader::TReadState
{
    std::unique_ptr<TTextCursor> Cursor;
    std::unique_ptr<TUtf16Source> Utf16;
    std::unique_ptr<TLineReader> Lines;
};

TRandomSequenceReader::TRandomSequenceReader(const std::string& aFileName)
{
    Open(aFileName, {}, false);
}

TRandomSequenceReader::TRandomSequenceReader(const std::string& aFileName,
                                             const std::string& aPointFileName)
{
    Open(aFileName, aPointFileName, true);
}

TRandomSequenceReader::TRandomSequenceReader(TOpenedText aText)
{
    Start(std::move(aText));
}

TRandomSequenceReader::~TRandomSequenceReader() = default;

void TRandomSequenceReader::Open(const std::string& aFileName,
                                 const std::string& aPointFileName,
                                 bool aSavePoints)
{
    // A missing file leaves fText and fState empty; ReadSample then returns at once because the
    // type is neither FASTA nor FASTQ.
    if (!FileExists(aFileName)) {
        ShowMessage("Could not read or find file: \r\n" + aFileName);
        mySequenceType = "n.n.";
        return;
    }
    try {
        TOpenedText text = OpenSequenceFile(aFileName);
        text.Text->PrepareRandomAccess(aPointFileName, aSavePoints);
        Start(std::move(text));
    } catch (const std::exception& e) {
        // Any failure while opening or preparing access leaves an empty type and no text or state,
        // so later reads do nothing.
        OpenError = e.what();
        mySequenceType.clear();
        fState.reset();
        fText = {};
        Beep();
    }
}

void TRandomSequenceReader::Start(TOpenedText aText)
{
    fText = std::move(aText);
    // A negative size is taken as not yet known; random access is prepared without a side file
    // before the size is read below.
    if (fText.Text->TextSize() < 0) {
        fText.Text->PrepareRandomAccess({}, false);
    }
    mySequenceType = fText.Type;
    Encoding = fText.Encoding;
    FS_Offset = fText.TextStart;
    Compression = fText.Text->Compression();
    myFileSize = fText.Text->TextSize();
    // Single fetches use the small buffer, since each begins afresh at its own position.
    fState = NewState(RandomBufferSize);
}

std::unique_ptr<TRandomSequenceReader::TReadState>
TRandomSequenceReader::NewState(std::size_t aBufferSize) const
{
    auto state = std::make_unique<TReadState>();
    state->Cursor = fText.Text->OpenCursor();
    // The line reader reads the cursor directly, or through the UTF-16 decoder so that lines
    // arrive as UTF-8.
    TByteSource* source = state->Cursor.get();
    if (IsUtf16(Encoding)) {
        state->Utf16 =
            std::make_unique<TUtf16Source>(*state->Cursor, Encoding == TTextEncoding::UTF16BE);
        source = state->Utf16.get();
    }
    state->Lines = std::make_unique<TLineReader>(*source, aBufferSize);
    state->Lines->Reset(0);
    return state;
}

void TRandomSequenceReader::ReadRecord(TReadState& aState,
                                       int64_t aPosition,
                                       TSimpleSequenceSample& aSample) const
{
    TLineReader& lines = *aState.Lines;
    // A position inside the byte-order mark reads from the first byte after it.
    int64_t start = std::max<int64_t>(aPosition, FS_Offset);
    if (IsUtf16(Encoding)) {
        // Code units count from the end of the mark: with FS_Offset 2 and position 5, 5 - 2 is
        // odd, so reading starts at 6.
        if ((start - FS_Offset) % 2 != 0) {
            ++start; // never start in the middle of a code unit
        }
        if (start >= myFileSize) {
            return;
        }
        // The code unit in front of the position tells whether it starts a line.
        bool lineStart = true;
        if (start > FS_Offset) {
            unsigned char before[2] = {0, 0};
            // The preceding code unit is read one byte at a time; if either read fails, the
            // position counts as a line start.
            aState.Cursor->Seek(start - 2);
            if (aState.Cursor->Read(reinterpret_cast<char*>(before), 1) == 1 &&
                aState.Cursor->Read(reinterpret_cast<char*>(before) + 1, 1) == 1) {
                const unsigned value = Encoding == TTextEncoding::UTF16LE
                                           ? before[0] | (before[1] << 8)
                                           : (before[0] << 8) | before[1];
                lineStart = value == '\n' || value == '\r';
            }
        }
        aState.Cursor->Seek(start);
        // The decoder may hold bytes from the previous place and the line reader counts decoded
        // bytes, so both restart at the new position.
        aState.Utf16->Discard();
        lines.Reset(start);
        if (!lineStart) {
            lines.SkipLine();
        }
    } else {
        if (start >= myFileSize) {
            return;
        }
        // A position inside a line belongs to that line: its rest is no header. The byte in front
        // of the position tells.
        const int64_t from = start > FS_Offset ? start - 1 : start;
        // MoveTo reuses the buffer when an earlier fetch already read this area; otherwise the
        // cursor moves and the buffer is dropped.
        if (!lines.MoveTo(from)) {
            aState.Cursor->Seek(from);
            lines.Reset(from);
        }
        if (from < start) {
            char before;
            if (!lines.PeekByte(before)) {
                return;
            }
            if (before == '\n' || before == '\r') {
                lines.MoveTo(start);
            } else {
                lines.SkipLine();
            }
        }
    }
    // Anything but FASTA is read as FASTQ here, since only these two types reach this point.
    if (mySequenceType == "FASTA") {
        ReadFastaRecord(lines, aSample);
    } else {
        FindFastqRecord(lines, aSample);
    }
}

void TRandomSequenceReader::ReadSample(int64_t aPosition, TSimpleSequenceSample& aSample)
{
    if (mySequenceType != "FASTA" && mySequenceType != "FASTQ") {
        return;
    }
    ReadRecord(*fState, aPosition, aSample);
}

bool TRandomSequenceReader::ParseRecord(TMemoryLines& aLines,
                                        std::size_t aStart,
                                        TSimpleSequenceSample& aSample) const
{
    aSample.Name.clear();
    aSample.SSSeq.clear();
    // As in ReadRecord: the stretch starts one byte before the position, which tells whether the
    // position starts a line.
    if (aStart > 0) {
        // aLines begins at the byte before the position (aStart is then 1), so PeekByte sees that
        // byte.
        char before = 0;
        aLines.PeekByte(before);
        if (before == '\n' || before == '\r') {
            aLines.MoveTo(aStart);
        } else {
            aLines.SkipLine();
        }
    }
    if (mySequenceType == "FASTA") {
        ReadFastaRecord(aLines, aSample);
    } else {
        FindFastqRecord(aLines, aSample);
    }
    // A record cut off by the stretch end makes the caller read a longer stretch.
    return !aLines.Incomplete();
}

void TRandomSequenceReader::ReadStretches(std::span<const int64_t> aPositions,
                                          const TSampleHandler& aOnSample,
                                          std::span<unsigned char> aStartBytes) const
{
    std::unique_ptr<TTextCursor> cursor = fText.Text->OpenCursor();
    std::unique_ptr<TReadState> lineState;
    // Filled by reading, so never zeroed first.
    std::unique_ptr<char[]> stretch;
    std::size_t stretchCapacity = 0;
    std::size_t stretchSize = 0;
    int64_t stretchStart = 0;
    bool stretchEndsText = false;
    // Reads the stretch from aFrom on: at least aLength bytes, and on to the positions after
    // position aIndex that lie close behind.
    const auto fill = [&](std::size_t aIndex, int64_t aFrom, int64_t aLength) {
        // Later positions join while they ascend, start at most StretchGap - StretchTail past the
        // current end and keep the stretch within 16 StretchGaps (1 MiB): from 1000 with positions
        // 3000 and 70000, the end grows from 5096 to 7096, and 70000 lies past 7096 + 61440 =
        // 68536, so it stops.
        int64_t end = aFrom + std::max(aLength, StretchTail);
        for (std::size_t j = aIndex + 1; j < aPositions.size(); ++j) {
            const int64_t next = aPositions[j];
            if (next < aPositions[j - 1] || next > end + StretchGap - StretchTail ||
                next + StretchTail - aFrom > StretchGap * 16) {
                break;
            }
            end = std::max(end, next + StretchTail);
        }
        end = std::min(end, myFileSize);
        const auto wanted = static_cast<std::size_t>(end - aFrom);
        if (wanted > stretchCapacity) {
            // Capacity at least doubles on growth; the old contents are not kept.
            stretchCapacity = std::max(wanted, 2 * stretchCapacity);
            stretch = std::make_unique_for_overwrite<char[]>(stretchCapacity);
        }
        cursor->Seek(aFrom);
        stretchSize = cursor->Read(stretch.get(), wanted);
        // A file that became shorter since it was opened ends where reading ends.
        stretchEndsText = end == myFileSize || stretchSize < wanted;
        stretchStart = aFrom;
    };

    TSimpleSequenceSample sample;
    for (std::size_t i = 0; i < aPositions.size(); ++i) {
        sample.Name.clear();
        sample.SSSeq.clear();
        sample.RevCompFlag = false;
        const int64_t start = std::max<int64_t>(aPositions[i], FS_Offset);
        // A position at or past the end hands over an empty sample.
        if (start < myFileSize) {
            const int64_t from = start > FS_Offset ? start - 1 : start;
            int64_t length = 0;
            for (;;) {
                const int64_t stretchEnd = stretchStart + static_cast<int64_t>(stretchSize);
                // A new stretch is read when the byte before the position lies outside the current
                // one, or when fewer than length bytes remain after a record did not fit; the
                // first pass always reads, since stretchSize starts at 0.
                if (from < stretchStart || from >= stretchEnd || length > stretchEnd - from) {
                    fill(i, from, length);
                }
                const auto offset = static_cast<std::size_t>(from - stretchStart);
                const std::size_t size = stretchSize - offset;
                TMemoryLines lines(stretch.get() + offset, size, stretchEndsText);
                if (ParseRecord(lines, static_cast<std::size_t>(start - from), sample)) {
                    // Slots 2i and 2i+1 are filled only when the span has room, the position has a
                    // byte in front and the stretch also holds the position's own byte.
                    if (2 * i + 1 < aStartBytes.size() && from < start && size > 1) {
                        aStartBytes[2 * i] = static_cast<unsigned char>(stretch[offset]);
                        aStartBytes[2 * i + 1] = static_cast<unsigned char>(stretch[offset + 1]);
                    }
                    break;
                }
                // The retry asks for twice what was available, so a long record is tried with
                // doubling stretches until it fits or passes StretchLimit.
                length = 2 * static_cast<int64_t>(size);
                if (length > StretchLimit) {
                    // Longer records go through a line reader with its own cursor, made at most
                    // once per call.
                    if (!lineState) {
                        lineState = NewState(BatchBufferSize);
                    }
                    sample.Name.clear();
                    sample.SSSeq.clear();
                    ReadRecord(*lineState, aPositions[i], sample);
                    break;
                }
            }
        }
        if (!aOnSample(i, sample)) {
            break;
        }
    }
}

bool TRandomSequenceReader::ReadSamples(std::span<const int64_t> aPositions,
                                        const TSampleHandler& aOnSample,
                                        std::span<unsigned char> aStartBytes) const
{
    if (IsUtf16(Encoding)) {
        return false;
    }
    const bool readable = mySequenceType == "FASTA" || mySequenceType == "FASTQ";
    // Only uncompressed FASTA or FASTQ is read in stretches; compressed text goes record by record
    // through one line reader per call, whose buffer carries over between nearby ascending
    // positions.
    if (readable && Compression == TCompression::None) {
        ReadStretches(aPositions, aOnSample, aStartBytes);
        return true;
    }
    std::unique_ptr<TReadState> state;
    TSimpleSequenceSample sample;
    for (std::size_t i = 0; i < aPositions.size(); ++i) {
        sample.Name.clear();
        sample.SSSeq.clear();
        sample.RevCompFlag = false;
        // Other types still hand each index an empty sample, and no cursor is opened for them.
        if (readable) {
            if (!state) {
                state = NewState(BatchBufferSize);
            }
            ReadRecord(*state, aPositions[i], sample);
        }
        if (!aOnSample(i, sample)) {
            break;
        }
    }
    return true;
}
