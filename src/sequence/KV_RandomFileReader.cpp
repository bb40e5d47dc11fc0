#include "sequence/KV_RandomFileReader.h"

#include "platform/KV_Platform.h"
#include "sequence/KV_SequenceRecords.h"

#include <algorithm>

namespace {

// A single fetch reads little; a run of fetches in file order reads on through a larger buffer.
constexpr std::size_t RandomBufferSize = 4096;
constexpr std::size_t BatchBufferSize = 16384;

bool IsUtf16(TTextEncoding aEncoding)
{
    return aEncoding == TTextEncoding::UTF16LE || aEncoding == TTextEncoding::UTF16BE;
}

} // namespace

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
    if (fText.Text->TextSize() < 0) {
        fText.Text->PrepareRandomAccess({}, false);
    }
    mySequenceType = fText.Type;
    Encoding = fText.Encoding;
    FS_Offset = fText.TextStart;
    Compression = fText.Text->Compression();
    myFileSize = fText.Text->TextSize();
    fState = NewState(RandomBufferSize);
}

std::unique_ptr<TRandomSequenceReader::TReadState>
TRandomSequenceReader::NewState(std::size_t aBufferSize) const
{
    auto state = std::make_unique<TReadState>();
    state->Cursor = fText.Text->OpenCursor();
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
    int64_t start = std::max<int64_t>(aPosition, FS_Offset);
    if (IsUtf16(Encoding)) {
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

bool TRandomSequenceReader::ReadSamples(std::span<const int64_t> aPositions,
                                        const TSampleHandler& aOnSample) const
{
    if (IsUtf16(Encoding)) {
        return false;
    }
    const bool readable = mySequenceType == "FASTA" || mySequenceType == "FASTQ";
    std::unique_ptr<TReadState> state;
    TSimpleSequenceSample sample;
    for (std::size_t i = 0; i < aPositions.size(); ++i) {
        sample.Name.clear();
        sample.SSSeq.clear();
        sample.RevCompFlag = false;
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
