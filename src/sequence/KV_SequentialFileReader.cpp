/*
 * Reads the records of a sequence file one after another from the start. A constructor opens the
 * file or takes an already opened text, and Start chains a sequential cursor, an optional UTF-16
 * decoder and a line reader. ReadSample hands out FASTA or FASTQ records and returns where the
 * next one begins, or -1 at the end. KeepAccessPoints swaps in a recording cursor for a gzip file,
 * or notes where a BGZF block table goes, and the first ReadSample that reaches the end saves them
 * there.
 */
#include "sequence/KV_SequentialFileReader.h"

#include "platform/KV_Platform.h"
#include "sequence/KV_SequenceRecords.h"

namespace {

constexpr std::size_t SequentialBufferSize = 1 << 20;

} // namespace

TSequentialSequenceFileReader::TSequentialSequenceFileReader(const std::string& aFileName,
                                                             bool aAllowPipe)
{
    if (!FileExists(aFileName)) {
        ShowMessage("Could not read or find file: \r\n" + aFileName);
        // ReadSample returns -1 for any type but FASTA and FASTQ, so this reader yields no
        // records.
        mySequenceType = "n.n.";
        return;
    }
    try {
        Start(OpenSequenceFile(aFileName, aAllowPipe));
    } catch (const std::exception& e) {
        // An unreadable file delivers no records; the caller sees it by the empty type.
        OpenError = e.what();
        mySequenceType.clear();
        fLines.reset();
        fUtf16.reset();
        fCursor.reset();
    }
}

TSequentialSequenceFileReader::TSequentialSequenceFileReader(TOpenedText aText)
{
    Start(std::move(aText));
}

TSequentialSequenceFileReader::~TSequentialSequenceFileReader() = default;

void TSequentialSequenceFileReader::Start(TOpenedText aText)
{
    fText = std::move(aText);
    // This must run before the cursor is opened so a BGZF text's blocks are known. Its
    // TFormatError is caught only by the file-name constructor.
    fText.Text->PrepareSequentialAccess();
    mySequenceType = fText.Type;
    Encoding = fText.Encoding;
    Compression = fText.Text->Compression();
    // When the text size is still unknown (plain gzip), the compressed file's size is used.
    myFileSize =
        fText.Text->TextSize() >= 0 ? fText.Text->TextSize() : GetFileSize(fText.Text->FileName());
    fCursor = fText.Text->OpenSequentialCursor();
    // The cursor skips the byte-order mark, and the line reader is reset to the same offset so its
    // positions stay text offsets.
    fCursor->Seek(fText.TextStart);
    TByteSource* source = fCursor.get();
    if (Encoding == TTextEncoding::UTF16BE || Encoding == TTextEncoding::UTF16LE) {
        fUtf16 = std::make_unique<TUtf16Source>(*fCursor, Encoding == TTextEncoding::UTF16BE);
        source = fUtf16.get();
    }
    fLines = std::make_unique<TLineReader>(*source, SequentialBufferSize);
    fLines->Reset(fText.TextStart);
    BytesRead = fText.TextStart;
}

void TSequentialSequenceFileReader::KeepAccessPoints(const std::string& aFileName)
{
    // BGZF blocks are already walked by PrepareSequentialAccess, so only the save target is
    // needed.
    if (fText.Text && fText.Text->Compression() == TCompression::Bgzf) {
        fPointFileName = aFileName;
        return;
    }
    if (!fText.Text || fText.Text->Compression() != TCompression::Gzip) {
        return;
    }
    // Reading restarts at the text start with a recording cursor, so this belongs before the first
    // ReadSample.
    fPoints = std::make_unique<TAccessPoints>();
    auto cursor = fText.Text->OpenRecordingCursor(*fPoints);
    if (!cursor) {
        fPoints.reset();
        return;
    }
    fPointFileName = aFileName;
    fCursor = std::move(cursor);
    fCursor->Seek(fText.TextStart);
    TByteSource* source = fCursor.get();
    if (fUtf16) {
        // The old decoder refers to the replaced cursor, so it is rebuilt on the new one.
        fUtf16 = std::make_unique<TUtf16Source>(*fCursor, Encoding == TTextEncoding::UTF16BE);
        source = fUtf16.get();
    }
    fLines = std::make_unique<TLineReader>(*source, SequentialBufferSize);
    fLines->Reset(fText.TextStart);
}

double TSequentialSequenceFileReader::Progress() const
{
    return fCursor ? fCursor->Progress() : 1.0;
}

int64_t TSequentialSequenceFileReader::ReadSample(TSimpleSequenceSample& aSample)
{
    int64_t next = -1;
    if (mySequenceType == "FASTA") {
        // A header seen last time counts only when anything follows it.
        if (!fLines->AtEnd() && ReadFastaRecord(*fLines, aSample, fHeaderPending)) {
            char first;
            if (fLines->PeekByte(first)) {
                next = fLines->Position();
            }
        }
        fHeaderPending = next >= 0;
    } else if (mySequenceType == "FASTQ") {
        ReadFastqRecordAt(*fLines, aSample);
        fLines->SkipEmptyLines();
        // Blank lines are skipped first, so trailing ones still end the file with -1.
        next = fLines->AtEnd() ? -1 : fLines->Position();
    } else {
        return -1;
    }
    BytesRead = fLines->Position();
    if (next < 0 && !fPointFileName.empty()) {
        try {
            if (fPoints) {
                SaveAccessPoints(*fPoints, fPointFileName);
            } else {
                fText.Text->SaveBlockTable(fPointFileName);
            }
        } catch (const TFileError&) {
            // Without them a search makes the access points itself.
        }
        // Clearing the name saves once.
        fPointFileName.clear();
    }
    return next;
}
