/*
 * Keeps aligned strings as ungapped characters plus ascending gap runs, and edits and reads them
 * without building the gapped string. SplitGaps makes characters and runs from a gapped string,
 * InsertGapRun adds gaps to the runs, and TGappedText walks characters and runs together.
 * ColumnsOf uses two such views with a hit's offsets to cut out the columns where both aligned
 * strings have a character.
 */
#include "query/KV_QueryEntry.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

constexpr char GapChar = '-';

} // namespace

// aGapCount must be the sum of the Lengths in aGaps, since every gapped run start below is derived
// from it.
void InsertGapRun(
    TGapRuns& aGaps, uint64_t aLength, uint64_t aGapCount, int64_t aGappedPosition, uint32_t aCount)
{
    if (aCount == 0) {
        return;
    }
    if (aLength > UINT32_MAX) {
        throw std::length_error("a gapped string of more than 4,294,967,295 characters");
    }
    const uint64_t gaps = aGapCount;
    const auto at = static_cast<uint64_t>(
        std::clamp<int64_t>(aGappedPosition, 0, static_cast<int64_t>(aLength + gaps)));
    // Gaps are alike, so an insertion next to or inside a run lengthens it. Insertions come in
    // ascending order while an alignment is built, so the search starts from the last run.
    uint64_t gapsAfter = 0;
    for (std::size_t r = aGaps.size(); r-- > 0;) {
        TGapRun& run = aGaps[r];
        // The run's gapped start is its Position plus the gaps of all earlier runs. Example: ACGT
        // with run {2,1} is AC-GT; inserting 2 gaps at 4 sees runStart 2 and end 3, so 4 > 3 adds
        // run {4 - 1, 2} = {3,2}, giving AC-G--T; inserting at 3 instead lengthens the run, giving
        // AC---GT.
        const uint64_t runStart = run.Position + (gaps - gapsAfter - run.Length);
        if (at > runStart + run.Length) {
            // Ungapped position: the gaps of this run and all runs before it are subtracted.
            const auto position = static_cast<uint32_t>(at - (gaps - gapsAfter));
            aGaps.insert(aGaps.begin() + static_cast<std::ptrdiff_t>(r) + 1,
                         TGapRun{position, aCount});
            return;
        }
        if (at >= runStart) {
            if (run.Length > UINT32_MAX - aCount) {
                throw std::length_error("a run of more than 4,294,967,295 gaps");
            }
            run.Length += aCount;
            return;
        }
        gapsAfter += run.Length;
    }
    // The insertion lies before every run, so no gaps precede it and its gapped and ungapped
    // positions are equal.
    aGaps.insert(aGaps.begin(), TGapRun{static_cast<uint32_t>(at), aCount});
}

TGappedText::TGappedText(std::string_view aCharacters, const TGapRuns& aGaps)
    : fCharacters(aCharacters)
    , fGaps(&aGaps)
    , fSize(aCharacters.size())
{
    for (const TGapRun& run : aGaps) {
        fSize += run.Length;
    }
}

std::string TGappedText::Substring(uint64_t aFrom, uint64_t aCount) const
{
    std::string out;
    if (aFrom >= fSize) {
        return out;
    }
    const uint64_t end = aFrom + std::min(aCount, fSize - aFrom);
    out.reserve(static_cast<std::size_t>(end - aFrom));
    // Walks the pieces of the gapped string (characters, then a run of gaps) and keeps the part
    // of each that lies in [aFrom, end).
    uint64_t position = 0;
    uint64_t character = 0;
    const auto take = [&](uint64_t aPieceLength, auto aAppend) {
        const uint64_t from = std::max(position, aFrom);
        const uint64_t to = std::min(position + aPieceLength, end);
        if (from < to) {
            aAppend(from - position, to - from);
        }
        position += aPieceLength;
    };
    const auto appendCharacters = [&](uint64_t aSkip, uint64_t aCount2) {
        out.append(fCharacters.substr(static_cast<std::size_t>(character + aSkip),
                                      static_cast<std::size_t>(aCount2)));
    };
    const auto appendGaps = [&](uint64_t, uint64_t aCount2) {
        out.append(static_cast<std::size_t>(aCount2), GapChar);
    };
    for (const TGapRun& run : *fGaps) {
        // Stops once the wanted range is passed; the characters after the last run are only taken
        // when the loop runs to its end.
        if (position >= end) {
            return out;
        }
        const uint64_t characters = run.Position - character;
        take(characters, appendCharacters);
        character = run.Position;
        take(run.Length, appendGaps);
    }
    take(fCharacters.size() - character, appendCharacters);
    return out;
}

uint64_t TGappedText::CharactersBefore(uint64_t aGappedCount) const
{
    // A count that ends inside a run, or right at its start, yields run.Position, the characters
    // in front of that run.
    const uint64_t count = std::min(aGappedCount, fSize);
    uint64_t position = 0;
    uint64_t character = 0;
    for (const TGapRun& run : *fGaps) {
        const uint64_t characters = run.Position - character;
        if (count <= position + characters) {
            return character + (count - position);
        }
        position += characters;
        character = run.Position;
        if (count <= position + run.Length) {
            return character;
        }
        position += run.Length;
    }
    return character + (count - position);
}

TGapRuns SplitGaps(std::string_view aGapped, std::string& aCharacters)
{
    TGapRuns gaps;
    // Positions count only the characters this call appends. Consecutive '-' share one position
    // and so merge into one run; leading '-' give a run at 0.
    const std::size_t base = aCharacters.size();
    aCharacters.reserve(base + aGapped.size());
    for (const char c : aGapped) {
        if (c != GapChar) {
            aCharacters += c;
            continue;
        }
        const auto position = static_cast<uint32_t>(aCharacters.size() - base);
        if (!gaps.empty() && gaps.back().Position == position) {
            ++gaps.back().Length;
        } else {
            gaps.push_back({position, 1});
        }
    }
    return gaps;
}

void TQueryEntry::SetAlignedQuery(std::string_view aGapped)
{
    std::string characters;
    QueryGaps = SplitGaps(aGapped, characters);
    Query = std::make_shared<const std::string>(std::move(characters));
}

void TQueryEntry::SetAlignedRecord(std::string_view aGapped)
{
    // Cleared first because SplitGaps appends to the string it is given.
    Record.clear();
    RecordGaps = SplitGaps(aGapped, Record);
}

THitOverlap OverlapOf(const TQueryEntry& aHit)
{
    return ColumnsOf(aHit, INT64_MIN, INT64_MAX);
}

THitOverlap ColumnsOf(const TQueryEntry& aHit, int64_t aFirst, int64_t aLast)
{
    const TGappedText query = aHit.AlignedQueryText();
    const TGappedText record = aHit.AlignedRecordText();
    const int64_t o1 = aHit.Offset1;
    const int64_t o2 = aHit.Offset2;
    THitOverlap overlap;
    // The aligned query covers columns Offset1 + 1 to Offset1 + Size, the record likewise.
    // Example: Offset1 0, Offset2 3, sizes 10 and 5 give columns 4 to 8, query characters from
    // index 3 and record characters from index 0.
    overlap.First = std::max(std::max(o1, o2) + 1, aFirst);
    overlap.Last = std::min(
        std::min(o1 + static_cast<int64_t>(query.Size()), o2 + static_cast<int64_t>(record.Size())),
        aLast);
    // Without overlap, Last < First and both strings stay empty.
    if (overlap.Last >= overlap.First) {
        const auto columns = static_cast<uint64_t>(overlap.Last - overlap.First + 1);
        overlap.Query = query.Substring(static_cast<uint64_t>(overlap.First - o1 - 1), columns);
        overlap.Record = record.Substring(static_cast<uint64_t>(overlap.First - o2 - 1), columns);
    }
    return overlap;
}
