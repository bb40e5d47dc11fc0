// Local mode: the best-scoring stretch of a hit, its realignment in the band around the chain,
// and searches for reads that match the query only in part.

#include "query/KV_DBQuery.h"
#include "query/KV_HitText.h"
#include "query/KV_LocalAlign.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <random>

namespace {

std::string RandomBases(std::size_t aLength, unsigned aSeed)
{
    std::mt19937 random(aSeed);
    std::string bases(aLength, 'A');
    for (char& base : bases) {
        base = "ACGT"[random() % 4];
    }
    return bases;
}

// Unrelated bases whose first aDistinct differ from those of aAvoid, so that the read stops
// matching exactly where the unrelated part begins.
std::string UnrelatedBases(std::size_t aLength, unsigned aSeed, std::string_view aAvoid)
{
    std::string bases = RandomBases(aLength, aSeed);
    for (std::size_t i = 0; i < std::min<std::size_t>(8, aAvoid.size()); ++i) {
        if (bases[i] == aAvoid[i]) {
            bases[i] = bases[i] == 'A' ? 'C' : 'A';
        }
    }
    return bases;
}

std::string Reversed(std::string aText)
{
    std::reverse(aText.begin(), aText.end());
    return aText;
}

TAlignedSequences
Ungapped(const std::string& aSequence1, const std::string& aSequence2, uint32_t aOffset2)
{
    return {aSequence1, 0, aSequence2, aOffset2};
}

TQueryResult LocalSearch(const std::string& aDatabase,
                         const std::string& aQuery,
                         uint32_t aMinMatches = 70,
                         float aMinIdentity = 90)
{
    TKVQuery query;
    query.AddDatabase(aDatabase);
    return query.Start(aQuery, 1, 8, aMinMatches, aMinIdentity, 8, true);
}

} // namespace

// One bad column costs less than the good columns around it earn, a long unrelated stretch costs
// more than the X-drop allows: the first stays inside the stretch, the second ends it.
TEST(LocalStretch, XDropKeepsSingleBadColumnsAndEndsAtUnrelatedSequence)
{
    const std::string query = RandomBases(400, 1);
    struct TCase
    {
        const char* Name;
        std::string Read;
        uint32_t Start1;
        uint32_t End1;
        uint32_t Matches;
        uint32_t Mismatches;
    };
    std::string oneMismatch = query.substr(50, 100);
    oneMismatch[50] = oneMismatch[50] == 'A' ? 'C' : 'A';
    // 100 good columns, 150 unrelated ones, 110 good ones: the unrelated middle ends the first
    // stretch, and the better second one is kept.
    const std::string split = query.substr(20, 100) +
                              UnrelatedBases(150, 7, query.substr(120, 60)) +
                              query.substr(270, 110);
    const TCase cases[] = {
        {"identical", query.substr(50, 100), 51, 150, 100, 0},
        {"one mismatch", oneMismatch, 51, 150, 99, 1},
        {"unrelated middle", split, 271, 380, 110, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const uint32_t offset = c.Name == std::string("unrelated middle") ? 20 : 50;
        TLocalStretch stretch;
        ASSERT_TRUE(FindLocalStretch(Ungapped(query, c.Read, offset), stretch));
        EXPECT_EQ(stretch.Start1, c.Start1);
        EXPECT_EQ(stretch.End1, c.End1);
        TQueryEntry entry;
        SetLocalFigures(stretch, entry);
        EXPECT_EQ(entry.Matches, c.Matches);
        EXPECT_EQ(entry.Mismatches, c.Mismatches);
        EXPECT_EQ(stretch.Start2, c.Start1 - offset);
        EXPECT_EQ(stretch.End2, c.End1 - offset);
        // The frame still holds the whole query.
        std::string sequence1 = stretch.Alignment.AlignedSequence1;
        std::erase(sequence1, '-');
        EXPECT_EQ(sequence1, query);
    }
}

// A chain that ends on the wrong diagonal after a real deletion scatters gaps; the realignment in
// the band makes one gap of it, and the stretch reaches the read's end.
TEST(LocalStretch, RealignmentMakesOneGapOfADeletionNearTheEnd)
{
    const std::string query = RandomBases(400, 2);
    const std::string read = query.substr(100, 110) + query.substr(217, 40);
    // A chain as a scattering aligner might leave it: ungapped, the last 40 bases off by 7.
    TLocalStretch stretch;
    ASSERT_TRUE(FindLocalStretch(Ungapped(query, read, 100), stretch));
    TQueryEntry entry;
    SetLocalFigures(stretch, entry);
    EXPECT_EQ(stretch.Start1, 101u);
    EXPECT_EQ(stretch.End1, 257u);
    EXPECT_EQ(stretch.Start2, 1u);
    EXPECT_EQ(stretch.End2, 150u);
    EXPECT_EQ(entry.Matches, 150u);
    EXPECT_EQ(entry.GapCount2, 7u) << "one gap of 7 columns in the read";
    EXPECT_EQ(entry.GapCount1, 0u);
    EXPECT_EQ(entry.Mismatches, 7u);
}

// The exact pre-filter stays exact in local mode: every stretch that passes the thresholds comes
// from a candidate that the filter lets through. Random candidates: a mutated piece of the query
// (substitutions, insertions, deletions) between unrelated flanks, on either strand.
TEST(LocalStretch, PreFilterPassesEveryCandidateWithAPassingStretch)
{
    std::mt19937 random(9);
    const std::string query = RandomBases(600, 10);
    for (const float minIdentity : {80.0F, 90.0F, 95.0F}) {
        SCOPED_TRACE(minIdentity);
        const TCandidateFilter filter(query, 70, minIdentity);
        const TQueryAligner aligner(query, 8, 0, 8);
        TCandidateFilter::TScratch filterScratch;
        TQueryAligner::TScratch alignerScratch;
        uint32_t passing = 0;
        for (unsigned trial = 0; trial < 300; ++trial) {
            const std::size_t from = random() % 450;
            const std::size_t length = 60 + random() % 140;
            const double errorRate = (random() % 12) / 100.0;
            std::string piece;
            for (char base : query.substr(from, length)) {
                const double r = (random() % 10000) / 10000.0;
                if (r < errorRate / 3) {
                    piece += "ACGT"[random() % 4];
                } else if (r < 2 * errorRate / 3) {
                    piece += base;
                    piece += "ACGT"[random() % 4];
                } else if (r >= errorRate) {
                    piece += base;
                }
            }
            std::string candidate = RandomBases(random() % 80, trial + 100) + piece +
                                    RandomBases(random() % 80, trial + 1000);
            const bool revComp = trial % 2 == 1;
            if (revComp) {
                candidate = Bit8StringToBit8RevCompString(candidate);
            }
            TAlignedSequences chain;
            TLocalStretch stretch;
            if (!aligner.Align(candidate, revComp, chain, alignerScratch) ||
                !FindLocalStretch(chain, stretch)) {
                continue;
            }
            TQueryEntry entry;
            SetLocalFigures(stretch, entry);
            if (entry.Matches >= 70 && entry.Identity >= minIdentity) {
                ++passing;
                EXPECT_TRUE(filter.MayHit(candidate, revComp, filterScratch))
                    << "trial " << trial << ": " << entry.Matches << " matches, " << entry.Identity
                    << " %";
            }
        }
        EXPECT_GT(passing, 20u) << "too few passing stretches to show anything";
    }
}

TEST(LocalStretch, NoStretchWithoutAnyMatch)
{
    TLocalStretch stretch;
    EXPECT_FALSE(FindLocalStretch({"AAAAAAAA", 0, "CCCCCCCC", 0}, stretch));
    EXPECT_FALSE(FindLocalStretch({"ACGT", 0, "ACGT", 10}, stretch)) << "no overlap";
}

// Reads that are half query, half unrelated sequence, in both orientations and with the query
// half at either end, are all found, with the junction to the base on both sequences; the
// default mode, which judges the whole overlap, finds none of them.
TEST(LocalSearch, FindsJunctionReadsWithTheJunctionToTheBase)
{
    TTempDir dir;
    const std::string query = RandomBases(3000, 3);
    const std::size_t from = 1000;
    const std::size_t half = 80;
    // Query half first: the unrelated half must not continue the query after it.
    const std::string queryFirst =
        query.substr(from, half) + UnrelatedBases(half, 4, query.substr(from + half));
    // Query half last: read backwards, the unrelated half must not continue it before it.
    const std::string querySecond =
        Reversed(UnrelatedBases(half, 5, Reversed(query.substr(from - half, half)))) +
        query.substr(from, half);
    const std::string reads = ">fwd query first\n" + queryFirst + "\n>fwd query last\n" +
                              querySecond + "\n>rev query first\n" +
                              Bit8StringToBit8RevCompString(queryFirst) + "\n>rev query last\n" +
                              Bit8StringToBit8RevCompString(querySecond) + "\n";
    WriteFile(dir.File("reads.fa"), reads);

    TKVQuery fullQuery;
    fullQuery.AddDatabase(dir.File("reads.fa"));
    EXPECT_TRUE(fullQuery.Start(query, TSearchSettings()).empty());

    const TQueryResult hits = LocalSearch(dir.File("reads.fa"), query);
    ASSERT_EQ(hits.size(), 4u);
    for (const TQueryEntry& hit : hits) {
        SCOPED_TRACE(hit.DB_SampleName);
        const bool queryFirstRead = hit.DB_SampleName.ends_with("first");
        EXPECT_TRUE(hit.IsLocal);
        EXPECT_EQ(hit.IsRevCompDirection, hit.DB_SampleName.starts_with("rev"));
        EXPECT_EQ(hit.LocalStart1, from + 1);
        EXPECT_EQ(hit.LocalEnd1, from + half);
        EXPECT_EQ(hit.LocalStart2, queryFirstRead ? 1u : half + 1);
        EXPECT_EQ(hit.LocalEnd2, queryFirstRead ? half : 2 * half);
        EXPECT_EQ(hit.Matches, half);
        EXPECT_EQ(hit.Mismatches, 0u);
        EXPECT_FLOAT_EQ(hit.Identity, 100);
        EXPECT_NE(HitDescription(hit).find("Local stretch: query 1001-1080, hit "),
                  std::string::npos);
    }
}

// The thresholds judge the stretch: too few matches in it, or too low an identity, and there is
// no hit, however well the rest of the read matches nothing.
TEST(LocalSearch, ThresholdsApplyToTheStretch)
{
    TTempDir dir;
    const std::string query = RandomBases(2000, 6);
    std::string part = query.substr(500, 100);
    for (std::size_t i = 10; i < part.size(); i += 20) {
        part[i] = part[i] == 'A' ? 'C' : 'A'; // 95 % identity over the stretch
    }
    WriteFile(dir.File("reads.fa"),
              ">r\n" + part + UnrelatedBases(100, 8, query.substr(600)) + "\n");
    struct TCase
    {
        uint32_t MinMatches;
        float MinIdentity;
        bool Found;
    };
    const TCase cases[] = {{70, 90, true}, {95, 95, true}, {96, 90, false}, {70, 95.5F, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.MinMatches) + " " + std::to_string(c.MinIdentity));
        const TQueryResult hits =
            LocalSearch(dir.File("reads.fa"), query, c.MinMatches, c.MinIdentity);
        ASSERT_EQ(hits.size(), c.Found ? 1u : 0u);
        if (c.Found) {
            EXPECT_GE(hits[0].Identity, c.MinIdentity);
            EXPECT_GE(hits[0].Matches, c.MinMatches);
        }
    }
}
