#include "sequence/KV_RandomFileReader.h"

#include "platform/KV_Platform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

namespace {

// Random reads fetch one record each: a small buffer keeps a fetch cheap.
constexpr std::size_t RandomBufferSize = 4096;

bool IsUtf16(TTextEncoding aEncoding)
{
    return aEncoding == TTextEncoding::UTF16LE || aEncoding == TTextEncoding::UTF16BE;
}

// ReadSamples: records are parsed straight from stretches of the file read into memory.

// A stretch of the file's bytes; AtEnd when it reaches the end of the file.
struct TChunk
{
    int64_t Start = -1;
    std::unique_ptr<char[]> Bytes;
    std::size_t Capacity = 0;
    std::size_t Size = 0;
    bool AtEnd = false;
    // The first LF (CR) at or after LFFrom (CRFrom), or Size: the records of one stretch are read
    // in ascending order, so a line end found once serves every line up to it.
    std::size_t NextLF = 0;
    std::size_t LFFrom = SIZE_MAX;
    std::size_t NextCR = 0;
    std::size_t CRFrom = SIZE_MAX;

    bool Holds(int64_t aPosition) const
    {
        return Start >= 0 && aPosition >= Start && aPosition < Start + static_cast<int64_t>(Size);
    }
};

enum class TParse
{
    Done, // the sample is filled, or stays untouched where ReadSample leaves it so
    More  // the stretch ends before the record does: read a longer one
};

// The lines of a stretch from a given offset, ended exactly as TLineReader ends them: at LF,
// CRLF or a lone CR, the file's last line without a line end. More when the stretch ends before
// the answer is known.
class TChunkLines
{
public:
    enum class TResult
    {
        Line,
        End,
        More
    };

    TChunkLines(TChunk& aChunk, std::size_t aFrom)
        : fChunk(aChunk)
        , fData(aChunk.Bytes.get())
        , fSize(aChunk.Size)
        , fAtEnd(aChunk.AtEnd)
        , fPos(aFrom)
    {
    }

    TResult Peek(char& aByte) const
    {
        if (fPos < fSize) {
            aByte = fData[fPos];
            return TResult::Line;
        }
        return fAtEnd ? TResult::End : TResult::More;
    }

    TResult Next(std::string_view& aLine)
    {
        if (fPos >= fSize) {
            return fAtEnd ? TResult::End : TResult::More;
        }
        const std::size_t stop = std::min(Next('\n', fChunk.NextLF, fChunk.LFFrom),
                                          Next('\r', fChunk.NextCR, fChunk.CRFrom));
        if (stop == fSize) {
            if (!fAtEnd) {
                return TResult::More;
            }
            aLine = std::string_view(fData + fPos, fSize - fPos);
            fPos = fSize;
            return TResult::Line;
        }
        // A CR as the last byte may be the first half of a CRLF.
        if (fData[stop] == '\r' && stop + 1 == fSize && !fAtEnd) {
            return TResult::More;
        }
        aLine = std::string_view(fData + fPos, stop - fPos);
        fPos = stop + 1;
        if (fData[stop] == '\r' && fPos < fSize && fData[fPos] == '\n') {
            ++fPos;
        }
        return TResult::Line;
    }

    TResult Skip()
    {
        std::string_view line;
        return Next(line);
    }

private:
    // The first aChar at or after the current position; cached in the stretch, so that one with
    // a single kind of line end is not searched again for the other on every line.
    std::size_t Next(char aChar, std::size_t& aNext, std::size_t& aFrom) const
    {
        if (aFrom <= fPos && fPos <= aNext) {
            return aNext;
        }
        const void* hit = std::memchr(fData + fPos, aChar, fSize - fPos);
        aNext = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - fData) : fSize;
        aFrom = fPos;
        return aNext;
    }

    TChunk& fChunk;
    const char* fData;
    std::size_t fSize;
    bool fAtEnd;
    std::size_t fPos;
};

using TLine = TChunkLines::TResult;

TParse ParseFastaRecord(TChunkLines& aLines, TSimpleSequenceSample& aSample)
{
    char first;
    for (;;) {
        const TLine peeked = aLines.Peek(first);
        if (peeked == TLine::More) {
            return TParse::More;
        }
        if (peeked == TLine::End) {
            return TParse::Done;
        }
        if (first == '>') {
            break;
        }
        if (aLines.Skip() == TLine::More) {
            return TParse::More;
        }
    }
    std::string_view line;
    if (aLines.Next(line) == TLine::More) {
        return TParse::More;
    }
    aSample.Name.assign(line.substr(1));
    aSample.SSSeq.clear();
    for (;;) {
        const TLine peeked = aLines.Peek(first);
        if (peeked != TLine::Line) {
            return peeked == TLine::More ? TParse::More : TParse::Done;
        }
        if (first == '>') {
            return TParse::Done;
        }
        if (aLines.Next(line) == TLine::More) {
            return TParse::More;
        }
        aSample.SSSeq.append(line);
    }
}

TParse ParseFastqRecord(TChunkLines& aLines, TSimpleSequenceSample& aSample)
{
    // The same window of lines as the stream reader keeps.
    std::array<std::string_view, 3> window;
    std::size_t count = 0;
    bool more = false;
    auto fill = [&](std::size_t aCount) {
        std::string_view line;
        while (count < aCount) {
            const TLine next = aLines.Next(line);
            if (next != TLine::Line) {
                more = next == TLine::More;
                return;
            }
            window[count++] = line;
        }
    };
    auto popFront = [&] {
        window[0] = window[1];
        window[1] = window[2];
        --count;
    };
    for (;;) {
        fill(1);
        if (more) {
            return TParse::More;
        }
        if (count == 0) {
            return TParse::Done;
        }
        if (window[0].empty() || window[0][0] != '@') {
            popFront();
            continue;
        }
        fill(3);
        if (more) {
            return TParse::More;
        }
        if (count < 3 || (!window[2].empty() && window[2][0] == '+')) {
            break;
        }
        popFront();
    }
    aSample.Name.assign(window[0].substr(1));
    aSample.SSSeq.assign(count > 1 ? window[1] : std::string_view());
    return TParse::Done;
}

// Bytes read at once for a record: the stream reader's buffer. Records closer together than
// NearbyBytes share one read.
constexpr std::size_t FirstReadBytes = RandomBufferSize;
constexpr int64_t NearbyBytes = 256 * 1024;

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

bool TRandomSequenceReader::ReadSamples(std::span<const int64_t> aPositions,
                                        const TSampleHandler& aOnSample) const
{
    if (IsUtf16(Encoding)) {
        return false;
    }
    const bool readable = mySequenceType == "FASTA" || mySequenceType == "FASTQ";
    const bool fastq = mySequenceType == "FASTQ";
    TChunk chunk;
    const auto load = [&](int64_t aFrom, std::size_t aBytes) {
        if (chunk.Capacity < aBytes) {
            chunk.Bytes = std::make_unique_for_overwrite<char[]>(aBytes);
            chunk.Capacity = aBytes;
        }
        chunk.Start = aFrom;
        chunk.Size = FS->ReadAt(aFrom, chunk.Bytes.get(), aBytes);
        chunk.AtEnd = chunk.Size < aBytes;
        chunk.LFFrom = SIZE_MAX;
        chunk.CRFrom = SIZE_MAX;
    };
    // Everything as ReadSample: the record whose header starts at or after the position, where
    // a position inside a line belongs to that line.
    const auto parse = [&](int64_t aStart, TSimpleSequenceSample& aSample) {
        auto from = static_cast<std::size_t>(aStart - chunk.Start);
        const bool lineStart = aStart <= FS_Offset || from > chunk.Size ||
                               chunk.Bytes[from - 1] == '\n' || chunk.Bytes[from - 1] == '\r';
        if (from > chunk.Size) {
            return TParse::Done; // the file has shrunk: nothing to read there
        }
        TChunkLines lines(chunk, from);
        if (!lineStart && lines.Skip() == TLine::More) {
            return TParse::More;
        }
        return fastq ? ParseFastqRecord(lines, aSample) : ParseFastaRecord(lines, aSample);
    };

    TSimpleSequenceSample sample;
    for (std::size_t i = 0; i < aPositions.size(); ++i) {
        sample.Name.clear();
        sample.SSSeq.clear();
        sample.RevCompFlag = false;
        const int64_t start = std::max<int64_t>(aPositions[i], FS_Offset);
        // The byte in front of the position tells whether it starts a line.
        const int64_t from = start > FS_Offset ? start - 1 : start;
        if (readable && start < myFileSize &&
            !(chunk.Holds(from) && chunk.Holds(start) && parse(start, sample) == TParse::Done)) {
            int64_t end = start + static_cast<int64_t>(FirstReadBytes);
            for (std::size_t j = i + 1; j < aPositions.size() && aPositions[j] >= start &&
                                        aPositions[j] - start < NearbyBytes;
                 ++j) {
                end = std::max(end, aPositions[j] + static_cast<int64_t>(FirstReadBytes));
            }
            auto bytes = static_cast<std::size_t>(end - from);
            for (;;) {
                load(from, bytes);
                if (parse(start, sample) == TParse::Done) {
                    break;
                }
                bytes *= 2;
            }
        }
        if (!aOnSample(i, sample)) {
            break;
        }
    }
    return true;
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
