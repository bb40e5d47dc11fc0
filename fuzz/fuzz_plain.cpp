// libFuzzer target: sequence text as plain bytes, seeded with the fixtures of tests/data.

#include "SequenceFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize)
{
    FuzzSequenceBytes(aData, aSize);
    return 0;
}
