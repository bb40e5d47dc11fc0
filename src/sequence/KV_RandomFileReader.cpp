#include "sequence/KV_RandomFileReader.h"

#include "platform/KV_Platform.h"

#include <array>
#include <deque>

namespace {

// Random reads fetch one record each: a small buffer keeps a fetch cheap.
constexpr std::size_t RandomBufferSize = 4096;

bool IsUtf16(TTextEncoding aEncoding)
{
    return aEncoding == TTextEncoding::UTF16LE || aEncoding == TTextEncoding::UTF16BE;
}

} // namespace

TRandomSequenceReader::TRandomSequenceReader(const std::string& aFileName)
{
    if (!FileExists(aFileName)) {
        ShowMessage("Could not read or find file: \r\n" + aFileName);
        mySequenceType = "n.n.";
        return;
    }
    try {
        myFileSize = GetFileSize(aFileName);
        FS = std::make_unique<TFileStream>(aFileName, TFileStream::TMode::Read);
        Encoding = GetFileStreamEncoding(*FS, FS_Offset);
        if (IsUtf16(Encoding)) {
            fSource = std::make_unique<TUtf16Source>(*FS, Encoding == TTextEncoding::UTF16BE);
        } else {
            fSource = std::make_unique<TStreamSource>(*FS);
        }
        SR = std::make_unique<TLineReader>(*fSource, RandomBufferSize);
        StartAt(FS_Offset);
        std::string_view line;
        while (SR->ReadLine(line) && line.empty()) {
        }
        if (!line.empty() && line[0] == '>') {
            mySequenceType = "FASTA";
        } else if (!line.empty() && line[0] == '@') {
            mySequenceType = "FASTQ";
        } else {
            mySequenceType = "Unknown";
        }
    } catch (const std::exception&) {
        mySequenceType.clear();
        SR.reset();
        fSource.reset();
        FS.reset();
        Beep();
    }
}

TRandomSequenceReader::~TRandomSequenceReader() = default;

bool TRandomSequenceReader::StartAt(int64_t aPosition)
{
    int64_t start = std::max<int64_t>(aPosition, FS_Offset);
    if (IsUtf16(Encoding) && (start - FS_Offset) % 2 != 0) {
        ++start; // never start in the middle of a code unit
    }
    if (auto* utf16 = dynamic_cast<TUtf16Source*>(fSource.get())) {
        utf16->Discard();
    }
    FS->Seek(start);
    SR->Reset(start);
    LastLine.clear();
    return start < myFileSize;
}

bool TRandomSequenceReader::AtLineStart(int64_t aPosition)
{
    if (aPosition <= FS_Offset) {
        return true;
    }
    const std::size_t unit = IsUtf16(Encoding) ? 2 : 1;
    std::array<unsigned char, 2> before{};
    if (FS->ReadAt(aPosition - static_cast<int64_t>(unit), before.data(), unit) != unit) {
        return true;
    }
    unsigned value = before[0];
    if (Encoding == TTextEncoding::UTF16LE) {
        value = before[0] | (before[1] << 8);
    } else if (Encoding == TTextEncoding::UTF16BE) {
        value = (before[0] << 8) | before[1];
    }
    return value == '\n' || value == '\r';
}

void TRandomSequenceReader::ReadSample(int64_t aPosition, TSimpleSequenceSample& aSample)
{
    if (mySequenceType != "FASTA" && mySequenceType != "FASTQ") {
        return;
    }
    if (!StartAt(aPosition)) {
        return;
    }
    // A position inside a line belongs to that line: its rest is no header.
    if (!AtLineStart(FS->Position())) {
        SR->SkipLine();
    }
    if (mySequenceType == "FASTA") {
        ReadFastaRecord(aSample);
    } else {
        ReadFastqRecord(aSample);
    }
}

void TRandomSequenceReader::ReadFastaRecord(TSimpleSequenceSample& aSample)
{
    // Lines before the header are skipped unread: they may be very long sequence lines.
    char first;
    while (SR->PeekByte(first) && first != '>') {
        SR->SkipLine();
    }
    bool readNextName = true;
    std::string_view line;
    while (SR->ReadLine(line)) {
        if (line.empty()) {
            continue;
        }
        if (readNextName) {
            aSample.Name.assign(line.substr(1));
            aSample.SSSeq.clear();
            readNextName = false;
        } else if (line[0] == '>') {
            LastLine.assign(line);
            return;
        } else {
            aSample.SSSeq.append(line);
        }
    }
}

void TRandomSequenceReader::ReadFastqRecord(TSimpleSequenceSample& aSample)
{
    // A window of the lines after a candidate header: the header is confirmed by a "+" line
    // two lines further, or by the file ending before that line.
    std::deque<std::string> window;
    std::string_view line;
    auto fill = [&](std::size_t aCount) {
        while (window.size() < aCount && SR->ReadLine(line)) {
            window.emplace_back(line);
        }
    };
    for (;;) {
        fill(1);
        if (window.empty()) {
            return;
        }
        if (window.front().empty() || window.front()[0] != '@') {
            window.pop_front();
            continue;
        }
        fill(3);
        if (window.size() < 3 || (!window[2].empty() && window[2][0] == '+')) {
            break;
        }
        window.pop_front();
    }
    aSample.Name = window[0].substr(1);
    aSample.SSSeq = window.size() > 1 ? window[1] : std::string();
}
