/*
 * Reads one FASTQ record from a TLineReader: the header, the sequence lines up to a "+" line, the
 * separator and the qualities, which are consumed but not stored.
 */
#include "sequence/KV_SequenceRecords.h"

#include <string>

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
    // An unwrapped sequence takes one quality line; a wrapped one takes lines until their lengths
    // reach the sequence length.
    while (sequenceLines > 1 && qualities < aSample.SSSeq.size() && aLines.ReadLine(line)) {
        qualities += line.size();
    }
    return true;
}
