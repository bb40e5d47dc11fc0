/*
 * Sorts the suffixes of a text with libdivsufsort, then builds a table of minima over blocks of
 * BlockSize suffix-array entries, built from the finished array. Find binary-searches the range of
 * suffixes that begin with the probe. RangeMin then takes the smallest start in that range by
 * scanning the partial blocks at both ends and reading two overlapping table entries for the whole
 * blocks between.
 */
#include "sequence/KV_SuffixLookup.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <divsufsort.h>
#include <new>
#include <string_view>

namespace KVKernels {

TSuffixLookup::TSuffixLookup(std::string_view aText, TStopPoll& aPoll)
    : fText(aText)
    , fSuffixes(aText.size())
{
    if (aText.empty()) {
        return;
    }
    // The poll is asked before the sort, which runs to its end once started.
    aPoll.Step(aText.size() / TStopPoll::ScanBytesPerStep);
    // Any nonzero result of the sort is reported as std::bad_alloc.
    if (divsufsort(reinterpret_cast<const sauchar_t*>(aText.data()), fSuffixes.data(),
                   static_cast<saidx_t>(aText.size())) != 0) {
        throw std::bad_alloc();
    }
    // Rounded up: 600 entries give 3 blocks, the last of them holding 88 entries.
    fBlocks = (aText.size() + BlockSize - 1) / BlockSize;
    // bit_width(3) = 2 gives two levels, single blocks and pairs; 2^(levels - 1) never exceeds
    // fBlocks.
    const auto levels = static_cast<std::size_t>(std::bit_width(fBlocks));
    fBlockMin.resize(levels * fBlocks);
    aPoll.Step(aText.size() / TStopPoll::ScanBytesPerStep);
    for (std::size_t b = 0; b < fBlocks; ++b) {
        aPoll.Step();
        const auto first = fSuffixes.begin() + static_cast<std::ptrdiff_t>(b * BlockSize);
        const auto last = fSuffixes.begin() +
                          static_cast<std::ptrdiff_t>(std::min(aText.size(), (b + 1) * BlockSize));
        fBlockMin[b] = static_cast<uint32_t>(*std::min_element(first, last));
    }
    for (std::size_t k = 1; k < levels; ++k) {
        const uint32_t* below = fBlockMin.data() + (k - 1) * fBlocks;
        uint32_t* here = fBlockMin.data() + k * fBlocks;
        const std::size_t half = std::size_t{1} << (k - 1);
        aPoll.Step(fBlocks / TStopPoll::ScanBytesPerStep);
        for (std::size_t b = 0; b < fBlocks; ++b) {
            // Near the end, where the second half lies past the last block, the entry copies the
            // one below, so it covers only blocks that exist.
            here[b] = b + half < fBlocks ? std::min(below[b], below[b + half]) : below[b];
        }
    }
}

uint32_t TSuffixLookup::RangeMin(std::size_t aFrom, std::size_t aTo) const
{
    const auto scan = [this](std::size_t aBegin, std::size_t aEnd) {
        return static_cast<uint32_t>(
            *std::min_element(fSuffixes.begin() + static_cast<std::ptrdiff_t>(aBegin),
                              fSuffixes.begin() + static_cast<std::ptrdiff_t>(aEnd)));
    };
    // Example with BlockSize 256: aFrom 100 and aTo 900 give whole blocks 1 and 2, and scans of
    // entries 100..255 and 768..899.
    const std::size_t firstWhole = (aFrom + BlockSize - 1) / BlockSize;
    const std::size_t endWhole = aTo / BlockSize;
    // With no whole block inside, the range is shorter than two blocks and is scanned directly.
    if (firstWhole >= endWhole) {
        return scan(aFrom, aTo);
    }
    uint32_t best = UINT32_MAX;
    if (aFrom < firstWhole * BlockSize) {
        best = scan(aFrom, firstWhole * BlockSize);
    }
    if (endWhole * BlockSize < aTo) {
        best = std::min(best, scan(endWhole * BlockSize, aTo));
    }
    const std::size_t count = endWhole - firstWhole;
    // Two runs of 2^k blocks, one from firstWhole and one ending at endWhole, overlap and cover
    // all count blocks. For count 5, k is 2: blocks +0..+3 and +1..+4.
    const auto k = static_cast<std::size_t>(std::bit_width(count)) - 1;
    const uint32_t* level = fBlockMin.data() + k * fBlocks;
    return std::min({best, level[firstWhole], level[endWhole - (std::size_t{1} << k)]});
}

std::size_t TSuffixLookup::Find(std::string_view aProbe) const
{
    // An empty probe would match every suffix, and one longer than the text matches none.
    if (aProbe.empty() || aProbe.size() > fText.size()) {
        return std::string_view::npos;
    }
    // The suffixes starting with aProbe form one range of the suffix array: those that compare
    // not less than it, up to the first one whose first aProbe.size() bytes compare greater.
    const auto compare = [this, &aProbe](int32_t aStart) {
        // Near the text end, substr shortens the suffix, so a suffix that is a prefix of the probe
        // compares less and stays left of the range.
        const std::string_view suffix =
            fText.substr(static_cast<std::size_t>(aStart), aProbe.size());
        return suffix.compare(aProbe);
    };
    const auto first = std::partition_point(fSuffixes.begin(), fSuffixes.end(),
                                            [&compare](int32_t s) { return compare(s) < 0; });
    const auto last = std::partition_point(first, fSuffixes.end(),
                                           [&compare](int32_t s) { return compare(s) == 0; });
    if (first == last) {
        return std::string_view::npos;
    }
    return RangeMin(static_cast<std::size_t>(first - fSuffixes.begin()),
                    static_cast<std::size_t>(last - fSuffixes.begin()));
}

} // namespace KVKernels
