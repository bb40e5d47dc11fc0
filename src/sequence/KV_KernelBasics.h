#pragma once

// What every alignment kernel shares: the stop poll, the marker bytes of the working copies and
// the run measurement. Internal to src/sequence.

#include "sequence/KV_SequenceHandler.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace KVKernels {

// Thrown by TStopPoll when the stop check says so, and caught only at the entry points of the
// kernels, which then return no result; it never leaves the kernels.
struct TKernelStopped
{
};

// Counts the steps of the long loops of one kernel call and asks the stop check once every
// StopInterval steps, so that the question costs next to nothing. A step is a chain entry, a
// probe or a window; a scan of a whole text counts as one step per ScanBytesPerStep bytes.
class TStopPoll
{
public:
    explicit TStopPoll(const TKernelStopCheck& aStop)
        : fStop(aStop)
    {
    }

    static constexpr std::size_t ScanBytesPerStep = 256;

    void Step(std::size_t aSteps = 1)
    {
        fSteps += aSteps;
        if (fSteps >= StopInterval) {
            fSteps = 0;
            if (fStop.StopRequested()) {
                throw TKernelStopped{};
            }
        }
    }

private:
    static constexpr std::size_t StopInterval = 4096;
    const TKernelStopCheck& fStop;
    std::size_t fSteps = 0;
};

inline constexpr char EndOfSeq1 = '\x10';
inline constexpr char EndOfSeq2 = '\x20';
inline constexpr char MaskedN = '\xAC';
inline constexpr char Bit4N = 15;

inline bool Bit4Match(char a, char b)
{
    return (static_cast<uint8_t>(a) & static_cast<uint8_t>(b)) != 0;
}

// The high bit of every byte of aWord that is 0, and no other bit.
inline uint64_t ZeroBytes(uint64_t aWord)
{
    constexpr uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((aWord & lows) + lows) | aWord | lows);
}

// Number of matching positions from a[aFrom] / b[bFrom] onwards, stopping at the first
// non-match or at the end of either string. Compares eight positions at a time: a position
// matches when the AND of its two bytes is not 0, so the first zero byte of the ANDed words ends
// the run.
inline std::size_t
RunLength(std::string_view a, std::size_t aFrom, std::string_view b, std::size_t bFrom)
{
    if (aFrom >= a.size() || bFrom >= b.size()) {
        return 0;
    }
    const std::size_t limit = std::min(a.size() - aFrom, b.size() - bFrom);
    const char* pa = a.data() + aFrom;
    const char* pb = b.data() + bFrom;
    std::size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (k + 8 <= limit) {
            uint64_t wa;
            uint64_t wb;
            std::memcpy(&wa, pa + k, 8);
            std::memcpy(&wb, pb + k, 8);
            const uint64_t zeros = ZeroBytes(wa & wb);
            if (zeros != 0) {
                return k + static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
            }
            k += 8;
        }
    }
    while (k < limit && Bit4Match(pa[k], pb[k])) {
        ++k;
    }
    return k;
}

// Number of matching positions in front of a[aBefore] / b[bBefore], going backwards, stopping
// at the first non-match or at the start of either string.
inline std::size_t
RunLengthBackwards(std::string_view a, std::size_t aBefore, std::string_view b, std::size_t bBefore)
{
    const std::size_t limit = std::min(aBefore, bBefore);
    const char* pa = a.data() + aBefore;
    const char* pb = b.data() + bBefore;
    std::size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (k + 8 <= limit) {
            uint64_t wa;
            uint64_t wb;
            std::memcpy(&wa, pa - k - 8, 8);
            std::memcpy(&wb, pb - k - 8, 8);
            const uint64_t zeros = ZeroBytes(wa & wb);
            if (zeros != 0) {
                return k + static_cast<std::size_t>(std::countl_zero(zeros)) / 8;
            }
            k += 8;
        }
    }
    while (k < limit && Bit4Match(pa[-1 - static_cast<std::ptrdiff_t>(k)],
                                  pb[-1 - static_cast<std::ptrdiff_t>(k)])) {
        ++k;
    }
    return k;
}

} // namespace KVKernels
