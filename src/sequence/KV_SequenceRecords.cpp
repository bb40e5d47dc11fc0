#include "sequence/KV_SequenceRecords.h"

#include <string>

bool ReadFastaRecord(TLineReader& aLines, TSimpleSequenceSample& aSample, bool aNeedMoreAfterHeader)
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

bool ReadFastqRecordAt(TLineReader& aLines, TSimpleSequenceSample& aSample)
{
    aLines.SkipEmptyLines();
    std::string_view line;
    if (!aLines.ReadLine(line)) {
        return false;
    }
    aSample.Name.assign(line.empty() ? line : line.substr(1));
    aSample.SSSeq.clear();
    if (!aLines.ReadLine(line)) {
        return true;
    }
    aSample.SSSeq.assign(line);
    std::size_t sequenceLines = 1;
    char first;
    while (aLines.PeekByte(first) && first != '+') {
        aLines.ReadLine(line);
        aSample.SSSeq.append(line);
        ++sequenceLines;
    }
    // The separator and the qualities carry nothing the index needs.
    if (!aLines.ReadLine(line) || !aLines.ReadLine(line)) {
        return true;
    }
    std::size_t qualities = line.size();
    while (sequenceLines > 1 && qualities < aSample.SSSeq.size() && aLines.ReadLine(line)) {
        qualities += line.size();
    }
    return true;
}

bool FindFastqRecord(TLineReader& aLines, TSimpleSequenceSample& aSample)
{
    std::string_view line;
    std::string name;
    std::string sequence;
    bool candidate = false;
    for (;;) {
        if (!candidate) {
            char first;
            while (aLines.PeekByte(first) && first != '@') {
                aLines.SkipLine();
            }
            if (!aLines.ReadLine(line)) {
                return false;
            }
            name.assign(line.substr(1));
            sequence.clear();
        }
        candidate = false;
        while (aLines.ReadLine(line)) {
            if (!line.empty() && line[0] == '@') {
                // Another "@" line before the separator: that one may be the header.
                name.assign(line.substr(1));
                sequence.clear();
                candidate = true;
                break;
            }
            if (!line.empty() && line[0] == '+') {
                break;
            }
            sequence.append(line);
        }
        if (!candidate) {
            aSample.Name = std::move(name);
            aSample.SSSeq = std::move(sequence);
            return true;
        }
    }
}
