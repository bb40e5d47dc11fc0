#pragma once

// First occurrences of probes in one text through its suffix array. Internal to src/sequence.

#include "sequence/KV_KernelBasics.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace KVKernels {

// The suffix array of a text (libdivsufsort) with a range minimum over its entries, so that the
// first occurrence of any probe costs a binary search (O(probe length x log n)) plus a range
// minimum, however often the probe's leading bytes repeat in the text. Building costs about
// 4.3 bytes of memory per text byte and O(n log n) time, so the common-run finders build it only
// when their cheap chains turn out to be expensive on a text. Texts of 2^31 bytes and more are
// not supported (Supports). Immutable after construction; the text must outlive the object.
class TSuffixLookup
{
public:
    // Asks aPoll before the sort, which cannot be interrupted, and along the rest.
    TSuffixLookup(std::string_view aText, TStopPoll& aPoll);

    static bool Supports(std::size_t aTextLength) { return aTextLength < (std::size_t{1} << 31); }

    // 0-based position of the first occurrence of aProbe in the text; npos when there is none or
    // aProbe is empty.
    std::size_t Find(std::string_view aProbe) const;

private:
    static constexpr std::size_t BlockSize = 256;

    // The smallest suffix start among fSuffixes[aFrom] to fSuffixes[aTo - 1] (aFrom < aTo).
    uint32_t RangeMin(std::size_t aFrom, std::size_t aTo) const;

    std::string_view fText;
    std::vector<int32_t> fSuffixes;
    // Level k holds, for every block b, the smallest entry of blocks b to b + 2^k - 1 (those that
    // exist) of BlockSize suffixes each; levels follow each other.
    std::vector<uint32_t> fBlockMin;
    std::size_t fBlocks = 0;
};

} // namespace KVKernels
