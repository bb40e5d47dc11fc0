#include "sequence/KV_SequentialFileReader.h"

#include "platform/KV_Platform.h"

namespace {

constexpr std::size_t SequentialBufferSize = 1 << 20;

// Number of bytes of a UTF-8 byte-order mark at the start of aFile, 0 when there is none.
int64_t Utf8MarkLength(TFileStream& aFile)
{
    unsigned char mark[3] = {0, 0, 0};
    return aFile.ReadAt(0, mark, 3) == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF
               ? 3
               : 0;
}

} // namespace

TSequentialSequenceFileReader::TSequentialSequenceFileReader(const std::string& aFileName)
{
    if (!FileExists(aFileName)) {
        ShowMessage("Could not read or find file: \r\n" + aFileName);
        mySequenceType = "n.n.";
        return;
    }
    try {
        myFileSize = GetFileSize(aFileName);
        fFile = std::make_unique<TFileStream>(aFileName, TFileStream::TMode::Read);
        fSource = std::make_unique<TStreamSource>(*fFile);
        fLines = std::make_unique<TLineReader>(*fSource, SequentialBufferSize);

        const int64_t textStart = Utf8MarkLength(*fFile);
        fFile->Seek(textStart);
        fLines->Reset(textStart);
        std::string_view line;
        while (fLines->ReadLine(line) && line.empty()) {
        }
        if (!line.empty() && line[0] == '>') {
            mySequenceType = "FASTA";
        } else if (!line.empty() && line[0] == '@') {
            mySequenceType = "FASTQ";
        } else {
            mySequenceType = "Unknown";
        }
        fFile->Seek(textStart);
        fLines->Reset(textStart);
        BytesRead = textStart;
    } catch (const std::exception&) {
        // An unreadable file delivers no records; the caller sees it by the empty type.
        mySequenceType.clear();
        fLines.reset();
        fSource.reset();
        fFile.reset();
    }
}

TSequentialSequenceFileReader::~TSequentialSequenceFileReader() = default;

int64_t TSequentialSequenceFileReader::ReadSample(TSimpleSequenceSample& aSample)
{
    int64_t next = -1;
    if (mySequenceType == "FASTA") {
        next = ReadFastaSample(aSample);
    } else if (mySequenceType == "FASTQ") {
        next = ReadFastqSample(aSample);
    } else {
        return -1;
    }
    BytesRead = fLines->Position();
    return next;
}

int64_t TSequentialSequenceFileReader::ReadFastaSample(TSimpleSequenceSample& aSample)
{
    bool readNextName = true;
    std::string_view line;
    while (!fLines->AtEnd()) {
        if (!LastLine.empty()) {
            aSample.Name.assign(LastLine, 1);
            aSample.SSSeq.clear();
            readNextName = false;
            LastLine.clear();
            continue;
        }
        fLines->ReadLine(line);
        if (line.empty()) {
            continue;
        }
        if (readNextName) {
            if (line[0] == '>') {
                aSample.Name.assign(line.substr(1));
                aSample.SSSeq.clear();
                readNextName = false;
            }
        } else if (line[0] == '>') {
            LastLine.assign(line);
            return fLines->LineStart();
        } else {
            aSample.SSSeq.append(line);
        }
    }
    return -1;
}

int64_t TSequentialSequenceFileReader::ReadFastqSample(TSimpleSequenceSample& aSample)
{
    fLines->SkipEmptyLines();
    std::string_view line;
    if (!fLines->ReadLine(line)) {
        return -1;
    }
    aSample.Name.assign(line.empty() ? line : line.substr(1));
    aSample.SSSeq.clear();
    if (fLines->ReadLine(line)) {
        aSample.SSSeq.assign(line);
    }
    // The separator and the quality line carry nothing the index needs.
    fLines->ReadLine(line) && fLines->ReadLine(line);
    fLines->SkipEmptyLines();
    return fLines->AtEnd() ? -1 : fLines->Position();
}
