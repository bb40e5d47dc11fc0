/*
 * Checks the compact form of gapped text, in which a string keeps only its characters plus a list
 * of gap runs, each giving the number of characters before it (Position) and a count of '-'
 * (Length). Insertions through InsertGapRun, reads through TGappedText and the round trip through
 * SplitGaps are each compared with plain std::string work. TQueryEntry keeps its aligned query and
 * record in this form, and is checked for the strings it gives back and for the overlap that
 * OverlapOf cuts from them.
 */
#include "query/KV_QueryEntry.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

// The gapped string of aCharacters and aGaps, checking the form the runs must keep.
std::string Expanded(const std::string& aCharacters, const TGapRuns& aGaps)
{
    // The form every run list must keep: no empty run, no run past the last character, and
    // strictly rising positions, so two runs at one position must already be merged.
    for (std::size_t r = 0; r < aGaps.size(); ++r) {
        EXPECT_GT(aGaps[r].Length, 0u) << "run " << r;
        EXPECT_LE(aGaps[r].Position, aCharacters.size()) << "run " << r;
        if (r > 0) {
            EXPECT_LT(aGaps[r - 1].Position, aGaps[r].Position) << "run " << r;
        }
    }
    // The checks above only record failures, so a broken list is still expanded and compared.
    return TGappedText(aCharacters, aGaps).Text();
}

} // namespace

TEST(GapRuns, InsertingGivesWhatStringInsertGives)
{
    // Random insertions, in any order and also outside the string, against the string itself.
    // The characters hold "-" of their own too: the text stays the same whichever "-" is
    // taken for an inserted one.
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        // Up to 29 characters, with '-' among them, so some runs sit beside characters that look
        // like gaps.
        std::string characters(random() % 30, ' ');
        for (char& c : characters) {
            c = "ACGT-N"[random() % 6];
        }
        std::string reference = characters;
        TGapRuns gaps;
        uint64_t gapCount = 0;
        // Even rounds insert at rising positions; odd rounds insert anywhere from 3 before the
        // start to past the end.
        const bool ascending = round % 2 == 0;
        int64_t at = 0;
        for (int i = 0, n = static_cast<int>(random() % 8); i < n; ++i) {
            at = ascending ? at + static_cast<int64_t>(random() % 6)
                           : static_cast<int64_t>(random() % (reference.size() + 6)) - 3;
            const auto count = static_cast<uint32_t>(1 + random() % 3);
            // Positions count in the gapped text as it stands and are clamped, so -3 on "AC" gives
            // "-AC" and 9 appends.
            const auto keep = std::clamp<int64_t>(at, 0, static_cast<int64_t>(reference.size()));
            reference.insert(static_cast<std::size_t>(keep), count, '-');
            InsertGapRun(gaps, characters.size(), gapCount, at, count);
            // The caller keeps the gap total; each call gets the total before its own run, so the
            // gapped length is characters.size() + gapCount.
            gapCount += count;
            ASSERT_EQ(Expanded(characters, gaps), reference)
                << "round " << round << ", insertion " << i << " at " << at;
        }
    }
}

TEST(GapRuns, ReadsPiecesOfTheGappedStringWithoutMakingIt)
{
    const std::string characters = "ACGTACGT";
    // Worked example: {0,2} puts 2 gaps before 'A', {3,1} one gap before the second 'T', and {8,3}
    // three gaps after the last character.
    const TGapRuns gaps = {{0, 2}, {3, 1}, {8, 3}};
    const std::string gapped = "--ACG-TACGT---";
    const TGappedText text(characters, gaps);
    ASSERT_EQ(text.Size(), gapped.size());
    ASSERT_EQ(text.Text(), gapped);
    // Both from and count run one past the size: a start at or past the end gives "", and a count
    // running over the end is cut there.
    for (uint64_t from = 0; from <= gapped.size() + 1; ++from) {
        for (uint64_t count = 0; count <= gapped.size() + 1; ++count) {
            EXPECT_EQ(text.Substring(from, count),
                      from < gapped.size() ? gapped.substr(from, count) : "")
                << from << " " << count;
        }
        // CharactersBefore(from) counts the non-gap characters in the first from columns, e.g. 3
        // for from 6 ("--ACG-").
        const std::string front = gapped.substr(0, std::min<uint64_t>(from, gapped.size()));
        EXPECT_EQ(text.CharactersBefore(from), front.size() - static_cast<std::size_t>(std::count(
                                                                  front.begin(), front.end(), '-')))
            << from;
    }
}

TEST(GapRuns, SplitGivesTheGappedStringBack)
{
    for (const std::string gapped :
         {"", "ACGT", "-", "---", "-A", "A-", "A-C--G-", "--AC-GT--", "NNRY-*x-"}) {
        std::string characters;
        const TGapRuns gaps = SplitGaps(gapped, characters);
        // Every '-' of the input becomes a gap, so none is left among the characters.
        EXPECT_EQ(characters.find('-'), std::string::npos) << gapped;
        EXPECT_EQ(Expanded(characters, gaps), gapped);
    }
}

// First and Last are the 1-based columns where both strings lie, each string starting at its
// offset; e.g. a record of 6 columns at offset 2 against a query of 9 covers columns 3 to 8. An
// empty overlap gives Last = First - 1.
TEST(QueryEntry, AlignedStringsAndOverlapComeFromTheCompactForm)
{
    const struct
    {
        const char* What;
        std::string Query;
        uint32_t Offset1;
        std::string Record;
        uint32_t Offset2;
        int64_t First;
        int64_t Last;
        std::string OverlapQuery;
        std::string OverlapRecord;
    } cases[] = {
        {"gaps in both, the record shifted", "ACGT-ACGT", 0, "GTTACG", 2, 3, 8, "GT-ACG", "GTTACG"},
        {"gaps in both, the query shifted", "AC--GT", 3, "TTTAC-GTCC", 0, 4, 9, "AC--GT", "AC-GTC"},
        {"gaps at both ends", "-ACG-", 0, "--CG--", 0, 1, 5, "-ACG-", "--CG-"},
        {"no overlap", "ACGT", 0, "ACGT", 4, 5, 4, "", ""},
        {"an empty hit", "", 0, "", 0, 1, 0, "", ""},
    };
    for (const auto& c : cases) {
        TQueryEntry hit;
        hit.SetAlignedQuery(c.Query);
        hit.Offset1 = c.Offset1;
        hit.SetAlignedRecord(c.Record);
        hit.Offset2 = c.Offset2;
        EXPECT_EQ(hit.AlignedQuery(), c.Query) << c.What;
        EXPECT_EQ(hit.AlignedRecord(), c.Record) << c.What;
        const THitOverlap overlap = OverlapOf(hit);
        EXPECT_EQ(overlap.First, c.First) << c.What;
        EXPECT_EQ(overlap.Last, c.Last) << c.What;
        EXPECT_EQ(overlap.Query, c.OverlapQuery) << c.What;
        EXPECT_EQ(overlap.Record, c.OverlapRecord) << c.What;
    }
    // A hit without any alignment, as the app's placeholder row is.
    const TQueryEntry empty;
    EXPECT_EQ(empty.AlignedQuery(), "");
    EXPECT_EQ(OverlapOf(empty).Query, "");
}
