// libFuzzer target: the index reader over whole and patched index files.

#include "IndexFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize)
{
    FuzzIndexBytes(aData, aSize);
    return 0;
}
