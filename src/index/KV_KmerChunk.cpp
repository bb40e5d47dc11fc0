/*
 * Fills the image of one range of k-mer values, in which each value's occurrences lie together in
 * the order met. Scatter walks a chunk's packed values, turns each position into an ID and Offset
 * using RecordEnd, and writes the result at that value's cursor. ScatterStretches cuts the walk
 * into bounded stretches with stop checks between them. ScatterInParallel starts extra tasks at
 * snapshots, whose per-value counts say how far each task's cursors must start ahead. Cursors
 * advance as they are written.
 */
#include "index/KV_KmerChunk.h"

#include "platform/KV_TaskPool.h"

#include <bit>
#include <cstring>
#include <thread>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

void TKmerChunk::Scatter(
    uint32_t aFirst, char** aCursors, uint32_t aSpan, std::size_t aBegin, std::size_t aEnd) const
{
    if (aBegin >= aEnd) {
        return;
    }
    const uint16_t* values = Kmers.data();
    const uint32_t* ends = RecordEnd.data();
    std::size_t record = aBegin;
    // recordStart is where record aBegin's values begin in Kmers. A position i in a record gets
    // Offset 1 + 8 * (i - recordStart).
    std::size_t recordStart = aBegin == 0 ? 0 : ends[aBegin - 1];
    const std::size_t stop = ends[aEnd - 1];
    std::size_t i = recordStart;
    // Positions arrive in ascending order, so the walk over record ends moves only forward and is
    // shared by all calls.
    const auto put = [&](std::size_t aAt, uint32_t aSlot) {
        while (ends[record] <= aAt) {
            recordStart = ends[record];
            ++record;
        }
        const TIndexCol entry{FirstID + static_cast<uint32_t>(record),
                              static_cast<uint32_t>(1 + 8 * (aAt - recordStart))};
        std::memcpy(aCursors[aSlot], &entry, sizeof entry);
        aCursors[aSlot] += sizeof entry;
    };
#ifdef __SSE2__
    // The vector path needs the span to fit in 16 bits. Subtracting aFirst wraps values below the
    // range to large numbers, so one unsigned test, slot < span, checks both bounds.
    if (aSpan < 65536) {
        // slot < span, unsigned, as a signed comparison of both with the top bit flipped.
        const __m128i first = _mm_set1_epi16(static_cast<short>(aFirst));
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i limit = _mm_set1_epi16(static_cast<short>(aSpan ^ 0x8000));
        for (; i + 16 <= stop; i += 16) {
            __m128i low;
            __m128i high;
            std::memcpy(&low, values + i, sizeof low);
            std::memcpy(&high, values + i + 8, sizeof high);
            low = _mm_xor_si128(_mm_sub_epi16(low, first), flip);
            high = _mm_xor_si128(_mm_sub_epi16(high, first), flip);
            // Two bits per value.
            uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi16(low, limit))) |
                            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi16(high, limit)))
                                << 16;
            while (hits != 0) {
                // countr_zero gives the byte index of the lowest set mask bit, and halving it
                // gives the lane. For example, hits 0x30 has bit 4 set, which is lane 2.
                const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(hits)) / 2;
                put(at, uint32_t{values[at]} - aFirst);
                // Each 16-bit lane sets two mask bits, so both are cleared before the next lane.
                hits &= hits - 1;
                hits &= hits - 1;
            }
        }
    }
#endif
    // Handles the remaining tail. It also handles every value when the vector path is not compiled
    // or the span is 65536 or more; i continues from where the vector loop stopped.
    for (; i < stop; ++i) {
        const uint32_t slot = uint32_t{values[i]} - aFirst;
        if (slot < aSpan) {
            put(i, slot);
        }
    }
}

namespace {

// aChunk.Scatter of records [aBegin, aEnd) in stretches, so that a stop asked for during a large
// image is seen within a few milliseconds. The cursors move on from stretch to stretch, so the
// image is the same as that of one call.
void ScatterStretches(const TKmerChunk& aChunk,
                      uint32_t aFirst,
                      char** aCursors,
                      uint32_t aSpan,
                      std::size_t aBegin,
                      std::size_t aEnd,
                      const TStopToken& aStop)
{
    constexpr uint32_t StretchOccurrences = 1 << 20;
    const auto recordEnds = aChunk.RecordEnd.begin();
    for (std::size_t begin = aBegin; begin < aEnd && !aStop.StopRequested();) {
        // The first record that ends at least StretchOccurrences after this stretch's start,
        // and at least one record.
        const uint32_t start = begin > 0 ? aChunk.RecordEnd[begin - 1] : 0;
        // Finds the first record among begin..aEnd-2 whose end reaches start + 2^20; if none does,
        // last is aEnd - 1. For example, with start 0 and ends 600,000 then 1,200,000, the stretch
        // covers two records.
        const auto last = std::lower_bound(recordEnds + static_cast<std::ptrdiff_t>(begin),
                                           recordEnds + static_cast<std::ptrdiff_t>(aEnd - 1),
                                           start + StretchOccurrences);
        // The +1 includes the found record, so a stretch always holds at least one record.
        const std::size_t end = static_cast<std::size_t>(last - recordEnds) + 1;
        aChunk.Scatter(aFirst, aCursors, aSpan, begin, end);
        begin = end;
    }
}

} // namespace

void ScatterInParallel(const TKmerChunk& aChunk,
                       uint32_t aFirst,
                       std::vector<char*>& aCursors,
                       const TStopToken& aStop)
{
    const uint32_t span = static_cast<uint32_t>(aCursors.size());
    const std::size_t records = aChunk.RecordEnd.size();
    // Uses one to four tasks.
    const std::size_t tasks = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // Each task takes a stretch of records that begins at a snapshot, so that it knows how many
    // occurrences of each value the stretches before it put in front of its own.
    std::vector<const TKmerChunk::TSnapshot*> starts;
    // For each split point at an even share of occurrences, picks the snapshot whose position is
    // nearest. A pick no later than the previous one is dropped, so starts strictly increase and
    // may number fewer than tasks - 1.
    for (std::size_t t = 1; t < tasks; ++t) {
        const std::size_t share = aChunk.Kmers.size() * t / tasks;
        const TKmerChunk::TSnapshot* best = nullptr;
        for (const TKmerChunk::TSnapshot& snapshot : aChunk.Snapshots) {
            const std::size_t at = aChunk.RecordEnd[snapshot.Record - 1];
            if (!best || (at > share ? at - share : share - at) <
                             (aChunk.RecordEnd[best->Record - 1] > share
                                  ? aChunk.RecordEnd[best->Record - 1] - share
                                  : share - aChunk.RecordEnd[best->Record - 1])) {
                best = &snapshot;
            }
        }
        if (best && (starts.empty() || best->Record > starts.back()->Record)) {
            starts.push_back(best);
        }
    }
    if (starts.empty()) {
        ScatterStretches(aChunk, aFirst, aCursors.data(), span, 0, records, aStop);
        return;
    }
    std::vector<std::vector<char*>> cursors(starts.size());
    for (std::size_t t = 0; t < starts.size(); ++t) {
        cursors[t].resize(span);
        for (uint32_t slot = 0; slot < span; ++slot) {
            // A task's cursor for a value starts after the occurrences counted before the task's
            // first record. Null cursors stay null.
            cursors[t][slot] =
                aCursors[slot] == nullptr
                    ? nullptr
                    : aCursors[slot] +
                          std::size_t{starts[t]->Counts[aFirst + slot]} * sizeof(TIndexCol);
        }
    }
    TTaskPool pool;
    for (std::size_t t = 0; t < starts.size(); ++t) {
        // Task t covers records from its snapshot up to the next snapshot, or up to the end.
        const std::size_t end = t + 1 < starts.size() ? starts[t + 1]->Record : records;
        // The references captured here are used only until pool.Wait below returns.
        pool.Run([&aChunk, &cursors, &aStop, t, aFirst, span, begin = starts[t]->Record, end] {
            ScatterStretches(aChunk, aFirst, cursors[t].data(), span, begin, end, aStop);
        });
    }
    // The calling thread scatters the records before the first snapshot while the tasks run, then
    // waits for them.
    ScatterStretches(aChunk, aFirst, aCursors.data(), span, 0, starts.front()->Record, aStop);
    pool.Wait();
}
