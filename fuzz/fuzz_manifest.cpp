// libFuzzer target: the update manifest parser.

#include "ManifestFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize)
{
    FuzzManifestBytes(aData, aSize);
    return 0;
}
