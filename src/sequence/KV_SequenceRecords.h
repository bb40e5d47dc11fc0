#pragma once

#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SampleType.h"

#include <cstddef>
#include <cstring>
#include <string_view>

// The record grammar of FASTA and FASTQ, read from lines; both readers parse with these. The
// lines come from a TLineReader or from a TMemoryLines: anything with PeekByte, ReadLine, SkipLine,
// SkipEmptyLines and AtEnd as TLineReader has them.

// Lines of a stretch of text held in memory, split by the rules of TLineReader: a line ends at LF,
// CR or CRLF, and the last line of the text needs no line end. When the stretch is not the end of
// the text, a look past its last byte cannot be answered: the lines then end there and
// Incomplete() turns true, so the caller reads a longer stretch (what was parsed is worthless).
class TMemoryLines
{
public:
    TMemoryLines(const char* aBytes, std::size_t aSize, bool aTextEndsHere)
        : fBytes(aBytes)
        , fSize(aSize)
        , fTextEndsHere(aTextEndsHere)
    {
    }

    // Continues at aAt, an offset into the stretch.
    void MoveTo(std::size_t aAt) { fAt = aAt; }
    std::size_t Offset() const { return fAt; }
    bool Incomplete() const { return fIncomplete; }

    bool AtEnd()
    {
        if (fAt < fSize) {
            return false;
        }
        fIncomplete |= !fTextEndsHere;
        return true;
    }
    bool PeekByte(char& aByte)
    {
        if (AtEnd()) {
            return false;
        }
        aByte = fBytes[fAt];
        return true;
    }
    bool ReadLine(std::string_view& aLine)
    {
        if (AtEnd()) {
            return false;
        }
        const std::size_t stop = LineEnd();
        if (stop == fSize && !fTextEndsHere) {
            fIncomplete = true;
            fAt = fSize;
            return false;
        }
        aLine = std::string_view(fBytes + fAt, stop - fAt);
        Pass(stop);
        return !fIncomplete;
    }
    void SkipLine()
    {
        if (!AtEnd()) {
            const std::size_t stop = LineEnd();
            fIncomplete |= stop == fSize && !fTextEndsHere;
            Pass(stop);
        }
    }
    void SkipEmptyLines()
    {
        while (fAt < fSize && (fBytes[fAt] == '\n' || fBytes[fAt] == '\r')) {
            ++fAt;
        }
        AtEnd();
    }

private:
    // The first CR or LF at or after fAt, fSize when there is none: the LF, then a CR before it.
    std::size_t LineEnd() const
    {
        const std::size_t lf = Find(fAt, fSize, '\n');
        return Find(fAt, lf, '\r');
    }
    std::size_t Find(std::size_t aFrom, std::size_t aTo, char aChar) const
    {
        const void* hit = std::memchr(fBytes + aFrom, aChar, aTo - aFrom);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - fBytes) : aTo;
    }
    // Moves past the line that ends at aStop and past its line end.
    void Pass(std::size_t aStop)
    {
        fAt = aStop;
        if (fAt == fSize) {
            return;
        }
        if (fBytes[fAt] == '\r') {
            if (fAt + 1 == fSize) {
                fIncomplete |= !fTextEndsHere;
            } else if (fBytes[fAt + 1] == '\n') {
                ++fAt;
            }
        }
        ++fAt;
    }

    const char* fBytes;
    std::size_t fSize;
    bool fTextEndsHere;
    std::size_t fAt = 0;
    bool fIncomplete = false;
};

// FASTA: skips lines up to the next header (a line starting with ">"), takes the header as Name
// and joins the lines up to the following header (left unread) into SSSeq; empty lines add
// nothing. False, and aSample untouched, when no header follows. With aNeedMoreAfterHeader a
// header that is the last bytes of the text counts as no record.
template <class TLines>
bool ReadFastaRecord(TLines& aLines,
                     TSimpleSequenceSample& aSample,
                     bool aNeedMoreAfterHeader = false)
{
    // Lines before the header are skipped unread: they may be very long sequence lines.
    char first;
    while (aLines.PeekByte(first) && first != '>') {
        aLines.SkipLine();
    }
    std::string_view line;
    if (!aLines.ReadLine(line)) {
        return false;
    }
    if (aNeedMoreAfterHeader) {
        std::string name(line.substr(1));
        if (aLines.AtEnd()) {
            return false;
        }
        aSample.Name = std::move(name);
    } else {
        aSample.Name.assign(line.substr(1));
    }
    aSample.SSSeq.clear();
    while (aLines.PeekByte(first) && first != '>') {
        aLines.ReadLine(line);
        aSample.SSSeq.append(line);
    }
    return true;
}

// FASTQ from the start of a record (empty lines before it are skipped): the header, the sequence
// up to the "+" line (more than one line when the sequence is wrapped), the separator and the
// qualities (as many lines as the sequence has letters when it is wrapped, one otherwise). A
// truncated last record is read as far as it goes. False, and aSample untouched, at the end.
bool ReadFastqRecordAt(TLineReader& aLines, TSimpleSequenceSample& aSample);

// FASTQ from anywhere: the first "@" line that is confirmed as a header: its sequence lines run
// up to a "+" line with no "@" line before it, or up to the end of the text (so quality lines
// that start with "@" are not taken for headers). Only the header and sequence are read. False,
// and aSample untouched, when there is none.
template <class TLines> bool FindFastqRecord(TLines& aLines, TSimpleSequenceSample& aSample)
{
    char first;
    while (aLines.PeekByte(first) && first != '@') {
        aLines.SkipLine();
    }
    std::string_view line;
    if (!aLines.ReadLine(line)) {
        return false;
    }
    // From here on a record is returned: the sample's own strings are the scratch.
    aSample.Name.assign(line.substr(1));
    aSample.SSSeq.clear();
    while (aLines.ReadLine(line)) {
        if (!line.empty() && line[0] == '@') {
            // Another "@" line before the separator: that one may be the header.
            aSample.Name.assign(line.substr(1));
            aSample.SSSeq.clear();
        } else if (!line.empty() && line[0] == '+') {
            break;
        } else {
            aSample.SSSeq.append(line);
        }
    }
    return true;
}
