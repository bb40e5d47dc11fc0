// libFuzzer target: sequence text as gzip data, seeded with the fixtures of tests/data compressed
// by scripts/fuzz.

#include "SequenceFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize)
{
    FuzzSequenceBytes(aData, aSize);
    return 0;
}
