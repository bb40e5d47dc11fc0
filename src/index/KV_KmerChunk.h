#pragma once

#include "index/KV_IndexFormat.h"
#include "platform/KV_Progress.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The index builder's occurrences in memory and the way they are put in k-mer value order: a
// chunk holds them as read, compactly; an image of a range of values is made by scattering the
// chunk along one cursor per value, by several tasks at once.

// The occurrences of a stretch of consecutive records, in the order met: for every record its
// k-mer values one after the other; the ID and the Offset of each follow from where it stands.
struct TKmerChunk
{
    // The counts per k-mer value of the occurrences before a record, kept every so often: they
    // let several tasks scatter different stretches of records into one image at once.
    struct TSnapshot
    {
        std::size_t Record;
        std::vector<uint32_t> Counts;
    };

    uint32_t FirstID = 0;
    std::vector<uint16_t> Kmers;
    std::vector<uint32_t> RecordEnd; // per record, from FirstID on: end of its values in Kmers
    std::vector<uint32_t> Counts;    // occurrences per k-mer value
    std::vector<TSnapshot> Snapshots;
    std::size_t ByteLimit = 0;    // Flush when Bytes() reaches it
    std::size_t SnapshotStep = 0; // occurrences between snapshots
    std::size_t NextSnapshot = 0;
    std::size_t fPeakBytes = 0;

    std::size_t Bytes() const { return Kmers.size() * 2 + RecordEnd.size() * 4; }
    // The most bytes the chunk has held: its pages stay taken when it is emptied.
    std::size_t PeakBytes() const { return std::max(Bytes(), fPeakBytes); }

    void Clear(uint32_t aFirstID)
    {
        fPeakBytes = PeakBytes();
        FirstID = aFirstID;
        Kmers.clear();
        RecordEnd.clear();
        Counts.assign(IndexDirectoryLength, 0);
        Snapshots.clear();
        NextSnapshot = SnapshotStep;
    }

    // Called after each record.
    void TakeSnapshotWhenDue()
    {
        if (SnapshotStep > 0 && Kmers.size() >= NextSnapshot) {
            Snapshots.push_back(TSnapshot{RecordEnd.size(), Counts});
            NextSnapshot = Kmers.size() + SnapshotStep;
        }
    }

    // Writes the occurrences of records [aBegin, aEnd) whose values lie in [aFirst, aFirst +
    // aSpan) through the cursors, one cursor per value, in the order met. Cursors need no
    // alignment. A range covers a small share of the values, so most occurrences are passed
    // over: sixteen at a time are compared at once where the processor allows it.
    void Scatter(uint32_t aFirst,
                 char** aCursors,
                 uint32_t aSpan,
                 std::size_t aBegin,
                 std::size_t aEnd) const;

    // Hands the occurrences of aValue, in the order met, to aSink in pieces of at most
    // aStaging.size() entries.
    template <typename TSink>
    void Stream(uint16_t aValue, std::vector<TIndexCol>& aStaging, TSink&& aSink) const
    {
        std::size_t filled = 0;
        std::size_t i = 0;
        uint32_t id = FirstID;
        for (const uint32_t end : RecordEnd) {
            uint32_t offset = 1;
            for (; i < end; ++i, offset += 8) {
                if (Kmers[i] == aValue) {
                    aStaging[filled++] = TIndexCol{id, offset};
                    if (filled == aStaging.size()) {
                        aSink(aStaging.data(), filled);
                        filled = 0;
                    }
                }
            }
            ++id;
        }
        if (filled > 0) {
            aSink(aStaging.data(), filled);
        }
    }
};

// Splits the k-mer values into ranges whose images (aBytes per value) fit in aLimit bytes; a
// value whose image alone is larger gets a range of its own, marked Streamed.
struct TRange
{
    uint32_t First;
    uint32_t Last; // exclusive
    uint64_t Bytes;
    bool Streamed;
};

template <typename TBytesOf> std::vector<TRange> PlanRanges(uint64_t aLimit, TBytesOf&& aBytesOf)
{
    std::vector<TRange> ranges;
    TRange current{0, 0, 0, false};
    for (uint32_t k = 0; k < IndexDirectoryLength; ++k) {
        const uint64_t bytes = aBytesOf(k);
        if (bytes > aLimit) {
            if (current.Last > current.First) {
                ranges.push_back(current);
            }
            ranges.push_back(TRange{k, k + 1, bytes, true});
            current = TRange{k + 1, k + 1, 0, false};
            continue;
        }
        if (current.Bytes + bytes > aLimit) {
            ranges.push_back(current);
            current = TRange{k, k, 0, false};
        }
        current.Last = k + 1;
        current.Bytes += bytes;
    }
    if (current.Last > current.First) {
        ranges.push_back(current);
    }
    return ranges;
}

inline constexpr std::size_t StagingEntries = std::size_t{1} << 17; // 1 MiB

// aChunk.Scatter of every record into aCursors (one per value from aFirst on; null where a value
// has no occurrences), shared out among up to four tasks that each start at a snapshot. Each task
// scatters in stretches and ends early once aStop asks to stop, leaving the image incomplete: the
// caller must then throw away what it holds.
void ScatterInParallel(const TKmerChunk& aChunk,
                       uint32_t aFirst,
                       std::vector<char*>& aCursors,
                       const TStopToken& aStop);
