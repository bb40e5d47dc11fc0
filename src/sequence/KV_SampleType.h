#pragma once

#include <string>

// One sequence record as read from a sequence file.
struct TSimpleSequenceSample
{
    // The header line without its marker (">" or "@"); nothing else removed, no trimming.
    std::string Name;
    // The sequence line or lines joined without separators, exactly as read.
    std::string SSSeq;
    // Carried with the record; the readers and the writer neither set nor read it.
    bool RevCompFlag = false;
};
