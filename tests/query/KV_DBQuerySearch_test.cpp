// The search: candidate selection, thresholds, order of hits, progress texts, errors, cancel.

#include "platform/KV_TaskPool.h"
#include "query/KV_DBQuery.h"
#include "support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <thread>
#include <utime.h>

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::Lt;
using ::testing::SizeIs;

namespace {

// Fills the string with bases drawn from a Mersenne Twister seeded with aSeed, so each seed always
// gives the same sequence and tests can rebuild genomes, reads and queries exactly.
std::string RandomBases(std::size_t aLength, unsigned aSeed)
{
    std::mt19937 random(aSeed);
    std::string bases(aLength, 'A');
    for (char& base : bases) {
        base = "ACGT"[random() % 4];
    }
    return bases;
}

// Gives the opposite-strand copy of a read; the tests build records with it that must come back
// with IsRevCompDirection set.
std::string RevComp(const std::string& aBases)
{
    return Bit8StringToBit8RevCompString(aBases);
}

// One search's outcome: the hits Start returned and every progress text the listener received, in
// the order received.
struct TSearchRun
{
    TQueryResult Hits;
    std::vector<std::string> Progress; // without time stamps
};

// Strips the prefix only when '[' sits at 0, "h:" at 3 and "s] " at 17, which is the shape of the
// 20-character stamp. Shorter or other texts are kept unchanged, so "Starting query ..." without a
// stamp still compares equal.
std::string WithoutStamp(const std::string& aText)
{
    // "[00h:00m:00s:000ms] " is 20 characters.
    const bool stamped = aText.size() >= 20 && aText[0] == '[' && aText.compare(3, 2, "h:") == 0 &&
                         aText.compare(17, 3, "s] ") == 0;
    return stamped ? aText.substr(20) : aText;
}

// Runs one search on a fresh TKVQuery. The listener captures run by reference, which holds because
// Start returns only after the search, and the defaulted thresholds come from a default
// TSearchSettings so callers can override only what a test is about.
TSearchRun Search(const std::vector<std::string>& aDatabases,
                  const std::string& aQuery,
                  uint32_t aMinMatches = TSearchSettings{}.MinMatches,
                  float aMinIdentity = TSearchSettings{}.MinIdentity,
                  TKVQuery::TProgressTexts aTexts = TKVQuery::TProgressTexts::All)
{
    TSearchRun run;
    TKVQuery query;
    query.WantProgressTexts(aTexts);
    query.OnProgress([&](const void*, const std::string& aText) {
        run.Progress.push_back(WithoutStamp(aText));
    });
    for (const auto& database : aDatabases) {
        query.AddDatabase(database);
    }
    TSearchSettings settings;
    settings.MinMatches = aMinMatches;
    settings.MinIdentity = aMinIdentity;
    run.Hits = query.Start(aQuery, settings);
    return run;
}

// Collects the record IDs of the candidate reports. The prefix "Checking alignments, ID: " is 25
// characters long, hence substr(25), and rfind(..., 0) == 0 tests only for the prefix.
std::vector<std::string> Checked(const TSearchRun& aRun)
{
    std::vector<std::string> ids;
    for (const auto& text : aRun.Progress) {
        if (text.rfind("Checking alignments, ID: ", 0) == 0) {
            ids.push_back(text.substr(25));
        }
    }
    return ids;
}

// Writes each record as ">name\n", then its bases and "\n", so a record takes name + bases + 3
// bytes; StepByStepSearch and the file-position checks rely on this layout.
std::string Fasta(const std::vector<std::pair<std::string, std::string>>& aRecords)
{
    std::string text;
    for (const auto& [name, bases] : aRecords) {
        text += ">" + name + "\n" + bases + "\n";
    }
    return text;
}

} // namespace

TEST(Search, CandidatesNeedThreeOccurrencesAtDifferingOffsetsInOneDirection)
{
    TTempDir dir;
    const std::string query = RandomBases(200, 1);
    // Record windows are stored at offsets 1, 9, 17, ...: a record made of query windows
    // meets the query exactly there.
    const std::string w1 = query.substr(0, 8), w2 = query.substr(40, 8), w3 = query.substr(80, 8);
    const std::string filler = "TTTTTTTT";
    WriteFile(dir.File("db.fa"),
              Fasta({
                  {"three forward", w1 + w2 + w3},                        // 1, 9, 17
                  {"three reverse", RevComp(w1 + w2 + w3)},               // 17, 9, 1
                  {"twice only", w1 + w2 + filler},                       // 1, 9
                  {"once", w1 + filler + filler},                         // 1
                  {"equal counts", w1 + w2 + w3 + RevComp(w1 + w2 + w3)}, // 2 and 2
              }));
    // Both thresholds are zero, so every candidate whose alignment succeeds becomes a hit and only
    // candidate selection decides the outcome.
    const auto run = Search({dir.File("db.fa")}, query, 0, 0);
    // Candidates come in the order of their first k-mer hit: w1 forward meets records 0, 2, 3
    // and 4, its reverse complement then record 1.
    EXPECT_THAT(Checked(run), ElementsAre("0", "4", "1"));
    // Three hits, because "twice only" and "once" never reach three occurrences and so are never
    // aligned.
    ASSERT_EQ(run.Hits.size(), 3u);
    for (const auto& hit : run.Hits) {
        EXPECT_EQ(hit.IsRevCompDirection, hit.DB_SampleName != "three forward")
            << hit.DB_SampleName << ": ties go to the reverse complement";
    }

    // A query that repeats a window meets one stored window three times at the same offset.
    const std::string repeating = w1 + RandomBases(30, 11) + w1 + RandomBases(30, 12) + w1;
    // In the step-by-step rule a tandem count adds one only where consecutive offsets differ, so
    // the offsets [1, 1, 1] count 0 and the record never becomes a candidate.
    EXPECT_THAT(Checked(Search({dir.File("db.fa")}, repeating, 0, 0)), ElementsAre());
}

TEST(Search, FindsReadsOnBothStrandsWithTheirAlignment)
{
    TTempDir dir;
    const std::string genome = RandomBases(2000, 2);
    std::string mutated = genome.substr(500, 150);
    // Switching the base to 'C' if it was 'A' and to 'A' otherwise always changes it, which gives
    // exactly one mismatch.
    mutated[70] = mutated[70] == 'A' ? 'C' : 'A';
    WriteFile(dir.File("reads.fa"), Fasta({{"noise", RandomBases(150, 3)},
                                           {"fwd", mutated},
                                           {"rev", RevComp(genome.substr(1000, 150))}}));
    const auto run = Search({dir.File("reads.fa")}, genome);
    // "noise" is random and must not hit. The hits are sorted by Matches descending, so "rev" with
    // 150 matches comes before "fwd" with 149.
    ASSERT_EQ(run.Hits.size(), 2u);
    const TQueryEntry& rev = run.Hits[0];
    EXPECT_EQ(rev.DB_SampleName, "rev");
    EXPECT_TRUE(rev.IsRevCompDirection);
    EXPECT_EQ(rev.Matches, 150u);
    EXPECT_FLOAT_EQ(rev.Identity, 100);
    EXPECT_EQ(rev.Offset2, 1000u);
    EXPECT_EQ(rev.AlignedRecord(), genome.substr(1000, 150)) << "the record, reverse-complemented";
    const TQueryEntry& fwd = run.Hits[1];
    EXPECT_EQ(fwd.DB_SampleName, "fwd");
    EXPECT_FALSE(fwd.IsRevCompDirection);
    EXPECT_EQ(fwd.Matches, 149u);
    EXPECT_EQ(fwd.Mismatches, 1u);
    EXPECT_EQ(fwd.DB_SeqId, 1);
    // ">noise\n" is 7 bytes, the 150 bases and their newline make 158: the offset of ">fwd".
    EXPECT_EQ(fwd.DB_FilePosition, 158); // behind ">noise\n" and its 150 bases
    EXPECT_EQ(fwd.DB_Name, dir.File("reads.fa"));
}

namespace {

// The search written out step by step: every window of 8 at 1, 9, 17, ... of every record, the
// full offset lists of every record in the order of the query scan, one MakeAlignment per
// candidate in the order of first occurrence, then the defined order of the hits.
TSearchRun StepByStepSearch(const std::string& aDatabase,
                            const std::vector<std::pair<std::string, std::string>>& aRecords,
                            const std::string& aQuery,
                            uint32_t aMinMatches,
                            float aMinIdentity)
{
    // Packs 8 bases, 2 bits each, first base highest, into 16 bits through
    // Bit8CharToBit2ByteIndexed; the cast keeps the 16 bits that address the 65536 buckets of the
    // index.
    const auto kmerAt = [](const std::string& aText, std::size_t aPos) {
        uint32_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            value = value * 4 + Bit8CharToBit2ByteIndexed(aText[aPos + i]);
        }
        return static_cast<uint16_t>(value);
    };
    // For each 8-mer value, the (record ID, 1-based offset) pairs of the stored windows, filled in
    // record order and within a record in offset order.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> index(65536);
    std::vector<int64_t> positions;
    int64_t position = 0;
    for (uint32_t id = 0; id < aRecords.size(); ++id) {
        const auto& [name, bases] = aRecords[id];
        positions.push_back(position);
        // Advances by the bytes Fasta writes for the record, giving each record's start in the
        // file: ">noise\n" plus 150 bases plus "\n" puts record 1 at 158.
        position += static_cast<int64_t>(name.size() + bases.size() + 3);
        // Stored windows do not overlap and start at 1, 9, 17, ...; offset + 7 <= size is the test
        // that a window of 8 fits, so a 7-base record has none and a 16-base one has windows at 1
        // and 9.
        for (std::size_t offset = 1; offset + 7 <= bases.size(); offset += 8) {
            index[kmerAt(bases, offset - 1)].emplace_back(id, static_cast<uint32_t>(offset));
        }
    }
    // Per record, the offsets the query scan met, split by whether the query 8-mer matched
    // directly or through its reverse complement, each list in scan order.
    struct TEvidence
    {
        uint32_t ID;
        std::vector<uint32_t> Forward;
        std::vector<uint32_t> RevComp;
    };
    std::vector<TEvidence> evidence;
    // Maps a record ID to its place in evidence, so records are kept in the order of their first
    // occurrence, which is the order of the candidate reports.
    std::map<uint32_t, std::size_t> entryOf;
    // Unlike the record, the query is read at every position. At each position the direct lookup
    // comes before the RevCompOfKmer lookup, which is why a record met only on the opposite strand
    // at the same position is listed after the direct ones.
    for (std::size_t pos = 0; pos + 8 <= aQuery.size(); ++pos) {
        const uint16_t kmer = kmerAt(aQuery, pos);
        for (const bool revComp : {false, true}) {
            for (const auto& [id, offset] : index[revComp ? RevCompOfKmer[kmer] : kmer]) {
                if (!entryOf.count(id)) {
                    entryOf[id] = evidence.size();
                    evidence.push_back({id, {}, {}});
                }
                TEvidence& entry = evidence[entryOf[id]];
                (revComp ? entry.RevComp : entry.Forward).push_back(offset);
            }
        }
    }
    // Counts adjacent pairs with different offsets: [1, 9, 17] gives 2, [1, 1, 1] gives 0 and [1,
    // 9, 1] gives 2.
    const auto tandem = [](const std::vector<uint32_t>& aOffsets) {
        uint32_t count = 0;
        for (std::size_t j = 1; j < aOffsets.size(); ++j) {
            count += aOffsets[j - 1] != aOffsets[j] ? 1 : 0;
        }
        return count;
    };
    const TSearchSettings settings;
    TSearchRun run;
    for (const TEvidence& entry : evidence) {
        const uint32_t forward = tandem(entry.Forward);
        const uint32_t revComp = tandem(entry.RevComp);
        // A record becomes a candidate only with a count of at least 2 in one direction; counts of
        // 1 and 1 are skipped even though 4 occurrences were seen.
        if (forward < 2 && revComp < 2) {
            continue;
        }
        // The report comes before the alignment, so candidates that fail to align or miss a
        // threshold are still reported.
        run.Progress.push_back("Checking alignments, ID: " + std::to_string(entry.ID));
        const auto& [name, bases] = aRecords[entry.ID];
        // The direct strand wins only with a strictly larger count; 2 against 2 aligns the reverse
        // complement.
        const bool reverse = !(forward > revComp);
        TAlignedSequences alignment;
        if (bases.empty() ||
            !TKVQuery::MakeAlignment(aQuery, bases, reverse, settings.MinLCSlength, aMinIdentity,
                                     settings.MatrixSize, alignment)) {
            continue;
        }
        TQueryEntry hit;
        TKVQuery::GetIdentity(alignment, hit.Matches, hit.Mismatches, hit.GapCount1, hit.GapCount2,
                              hit.Identity);
        // Both thresholds are inclusive; the negated >= also rejects an identity that does not
        // compare, such as NaN.
        if (!(static_cast<double>(hit.Identity) >= static_cast<double>(aMinIdentity)) ||
            hit.Matches < aMinMatches) {
            continue;
        }
        hit.DB_Name = aDatabase;
        hit.DB_SeqId = entry.ID;
        hit.DB_FilePosition = positions[entry.ID];
        hit.DB_SampleName = name;
        hit.SetAlignedQuery(alignment.AlignedSequence1);
        hit.Offset1 = alignment.Offset1;
        hit.SetAlignedRecord(alignment.AlignedSequence2);
        hit.Offset2 = alignment.Offset2;
        hit.IsRevCompDirection = reverse;
        run.Hits.push_back(hit);
    }
    // stable_sort gives Matches descending, then DB_SeqId ascending; with a single database this
    // is a total order, because IDs are unique.
    std::stable_sort(run.Hits.begin(), run.Hits.end(), [](const auto& a, const auto& b) {
        return a.Matches != b.Matches ? a.Matches > b.Matches : a.DB_SeqId < b.DB_SeqId;
    });
    return run;
}

// Compares every field of a hit. Identity is compared with EXPECT_EQ, not a tolerance, so the
// search must compute exactly what GetIdentity gives.
void ExpectSameHit(const TQueryEntry& aHit, const TQueryEntry& aExpected, const std::string& aLabel)
{
    EXPECT_EQ(aHit.DB_Name, aExpected.DB_Name) << aLabel;
    EXPECT_EQ(aHit.DB_SeqId, aExpected.DB_SeqId) << aLabel;
    EXPECT_EQ(aHit.DB_FilePosition, aExpected.DB_FilePosition) << aLabel;
    EXPECT_EQ(aHit.DB_SampleName, aExpected.DB_SampleName) << aLabel;
    EXPECT_EQ(aHit.AlignedQuery(), aExpected.AlignedQuery()) << aLabel;
    EXPECT_EQ(aHit.Offset1, aExpected.Offset1) << aLabel;
    EXPECT_EQ(aHit.AlignedRecord(), aExpected.AlignedRecord()) << aLabel;
    EXPECT_EQ(aHit.Offset2, aExpected.Offset2) << aLabel;
    EXPECT_EQ(aHit.Identity, aExpected.Identity) << aLabel;
    EXPECT_EQ(aHit.Matches, aExpected.Matches) << aLabel;
    EXPECT_EQ(aHit.Mismatches, aExpected.Mismatches) << aLabel;
    EXPECT_EQ(aHit.GapCount1, aExpected.GapCount1) << aLabel;
    EXPECT_EQ(aHit.GapCount2, aExpected.GapCount2) << aLabel;
    EXPECT_EQ(aHit.IsRevCompDirection, aExpected.IsRevCompDirection) << aLabel;
}

} // namespace

TEST(Search, GivesTheHitsAndReportsOfAStepByStepSearch)
{
    // Reads of a genome on both strands with errors, in either case and with ambiguity codes,
    // unrelated reads, reads shorter than a window, longer than the query, or empty.
    std::mt19937 random(12);
    // Uniform in [0, aLimit - 1]; each call in these tests passes a positive limit.
    const auto below = [&random](uint32_t aLimit) {
        return std::uniform_int_distribution<uint32_t>(0, aLimit - 1)(random);
    };
    const std::string genome = RandomBases(6000, 13);
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 3000; ++i) {
        std::string bases;
        // Kinds 0 to 11 are genome reads, 12 to 16 are random, 17 is shorter than a window, 18 is
        // a genome prefix of 2500 to 2999 bases plus a random tail, longer than every query here,
        // and 19 leaves bases empty.
        const uint32_t kind = below(20);
        if (kind < 12) {
            // Starts at most at 5849 and asks for 40 to 199 bases; substr clamps a read that runs
            // past the end of the genome.
            bases = genome.substr(below(5850), 40 + below(160));
            for (char& c : bases) {
                // About 4 % of the bases, those with pick below 40 out of 1000, are replaced by
                // one of twelve characters, including lowercase, N, R and Y.
                const uint32_t pick = below(1000);
                c = pick < 40 ? "ACGTNRYacgtn"[below(12)] : c;
            }
            if (below(2) == 0) {
                bases = RevComp(bases);
            }
        } else if (kind < 17) {
            bases = RandomBases(below(300), 100 + i);
        } else if (kind < 18) {
            bases = RandomBases(below(8), 100 + i);
        } else if (kind < 19) {
            bases = genome.substr(0, 2500 + below(500)) + RandomBases(below(100), 100 + i);
        }
        records.push_back({"r" + std::to_string(i), bases});
    }
    TTempDir dir;
    WriteFile(dir.File("db.fa"), Fasta(records));
    for (int q = 0; q < 6; ++q) {
        // Queries 2 and 5 are 2000 bases long, the others 200 to 499.
        const std::string query = q % 3 == 2 ? genome.substr(below(4000), 2000)
                                             : genome.substr(below(5500), 200 + below(300));
        // The first three queries use thresholds of 70 and 90, the later ones random thresholds
        // from 0 to 99.
        const uint32_t minMatches = q < 3 ? 70 : below(100);
        const float minIdentity = q < 3 ? 90.0F : static_cast<float>(below(100));
        const auto run = Search({dir.File("db.fa")}, query, minMatches, minIdentity);
        const auto expected =
            StepByStepSearch(dir.File("db.fa"), records, query, minMatches, minIdentity);
        EXPECT_EQ(Checked(run).size(), expected.Progress.size()) << "query " << q;
        std::vector<std::string> checked;
        for (const auto& text : run.Progress) {
            if (text.rfind("Checking alignments, ID: ", 0) == 0) {
                checked.push_back(text);
            }
        }
        EXPECT_EQ(checked, expected.Progress) << "query " << q;
        ASSERT_EQ(run.Hits.size(), expected.Hits.size()) << "query " << q;
        for (std::size_t i = 0; i < run.Hits.size(); ++i) {
            ExpectSameHit(run.Hits[i], expected.Hits[i],
                          "query " + std::to_string(q) + " hit " + std::to_string(i));
        }
        // Guards against a vacuous comparison: each query must have at least one expected hit.
        EXPECT_GT(expected.Hits.size(), 0u) << "query " << q;
    }
}

TEST(Search, ManyRecordsGiveTheStepByStepResultOnAnyNumberOfThreads)
{
    // Enough records that the k-mer pass splits them into parts and tiles, and one window in every
    // record that the query meets a dozen times, so that its occurrences fill more than one chunk
    // of lists: the evidence must still see every occurrence in the order of one walk.
    std::mt19937 random(21);
    const auto below = [&random](uint32_t aLimit) {
        return std::uniform_int_distribution<uint32_t>(0, aLimit - 1)(random);
    };
    const std::string genome = RandomBases(3000, 22);
    const std::string polyA(8, 'A');
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 140'000; ++i) {
        std::string bases;
        const uint32_t kind = below(10);
        if (kind < 7) {
            // Reads of 16 to 40 bases, always a multiple of 8, so the appended run of 8 A's is
            // always one whole stored window.
            bases = genome.substr(below(2900), 8 * (2 + below(4))) + polyA;
            if (below(2) == 0) {
                bases = RevComp(bases);
            }
        } else if (kind < 9) {
            // Random reads of 0 to 32 bases, again a multiple of 8, so the A window is stored here
            // too.
            bases = RandomBases(8 * below(5), 500 + i) + polyA;
        } else {
            bases = RandomBases(below(30), 500 + i);
        }
        records.push_back({"r" + std::to_string(i), bases});
    }
    TTempDir dir;
    WriteFile(dir.File("db.fa"), Fasta(records));
    // 20 A's give 13 query positions with the 8-mer of A's, each meeting the A window of every
    // such record.
    const std::string query = genome.substr(1000, 250) + std::string(20, 'A');
    const auto expected = StepByStepSearch(dir.File("db.fa"), records, query, 20, 90);
    // Over a thousand candidates make sure the search really spans many records.
    ASSERT_GT(expected.Progress.size(), 1'000u);
    // The same search runs under TThreadLimit values 1 and 3, and both must match the single walk
    // of StepByStepSearch.
    for (const std::size_t threads : {1, 3}) {
        TThreadLimit limit(threads);
        const auto run = Search({dir.File("db.fa")}, query, 20, 90);
        std::vector<std::string> checked;
        for (const auto& text : run.Progress) {
            if (text.rfind("Checking alignments, ID: ", 0) == 0) {
                checked.push_back(text);
            }
        }
        // EXPECT_TRUE on == keeps a failure from printing two lists of over a thousand texts.
        EXPECT_TRUE(checked == expected.Progress) << threads << " threads";
        ASSERT_EQ(run.Hits.size(), expected.Hits.size()) << threads << " threads";
        for (std::size_t i = 0; i < run.Hits.size(); ++i) {
            ExpectSameHit(run.Hits[i], expected.Hits[i], "hit " + std::to_string(i));
        }
        // Without anyone shown the reports the hits are the same.
        const auto quiet =
            Search({dir.File("db.fa")}, query, 20, 90, TKVQuery::TProgressTexts::PhasesOnly);
        EXPECT_TRUE(Checked(quiet).empty());
        ASSERT_EQ(quiet.Hits.size(), expected.Hits.size()) << threads << " threads";
    }
}

TEST(Search, VeryLongRecordsAndVeryRepetitiveOnesAreCountedInFull)
{
    // Offsets beyond 16-bit window numbers (a record of 600,000 bases with the query near its
    // end), and tandem counts beyond 16 bits (a run of A met by a run of A in the query).
    const std::string genome = RandomBases(620'000, 14);
    // Query position 0 is genome 590,000, which is record offset 590,001 = 1 + 8 × 73,750: an
    // exact stored window far beyond 65,535.
    const std::string query = genome.substr(590'000, 400) + std::string(300, 'A');
    // The poly-A record has 400 stored windows of A's. Each of at least 293 query positions of A
    // meets all 400, giving at least 117,200 forward occurrences whose offsets always change, so
    // the count passes 16 bits.
    const std::vector<std::pair<std::string, std::string>> records = {
        {"long", genome.substr(0, 600'000)},
        {"poly-A", std::string(3200, 'A')},
        {"read", genome.substr(590'100, 150)},
    };
    TTempDir dir;
    WriteFile(dir.File("db.fa"), Fasta(records));
    const auto run = Search({dir.File("db.fa")}, query, 70, 90);
    const auto expected = StepByStepSearch(dir.File("db.fa"), records, query, 70, 90);
    // Query position 0 meets "long". The read's first window is genome 590,100, met at query
    // position 100, and poly-A is met only from the A run at 400 on.
    EXPECT_THAT(Checked(run), ElementsAre("0", "2", "1"));
    std::vector<std::string> checked;
    for (const auto& text : run.Progress) {
        if (text.rfind("Checking alignments, ID: ", 0) == 0) {
            checked.push_back(text);
        }
    }
    EXPECT_EQ(checked, expected.Progress);
    ASSERT_EQ(run.Hits.size(), expected.Hits.size());
    for (std::size_t i = 0; i < run.Hits.size(); ++i) {
        ExpectSameHit(run.Hits[i], expected.Hits[i], "hit " + std::to_string(i));
    }
    // At least "long" and "read" must hit; what poly-A yields is left to the comparison with
    // StepByStepSearch.
    EXPECT_GE(run.Hits.size(), 2u);
}

TEST(Search, ThresholdsAreInclusive)
{
    TTempDir dir;
    const std::string genome = RandomBases(1000, 4);
    std::string read = genome.substr(100, 100);
    for (int i : {20, 50, 80}) {
        // Switching to 'T' if the base was 'G' and to 'G' otherwise always changes it, giving 3
        // mismatches.
        read[i] = read[i] == 'G' ? 'T' : 'G';
    }
    WriteFile(dir.File("db.fa"), Fasta({{"r", read}}));
    // 97 matches over 100 columns: identity 97.
    const struct
    {
        uint32_t MinMatches;
        float MinIdentity;
        std::size_t Hits;
    } cases[] = {{97, 97.0f, 1}, {98, 97.0f, 0}, {97, 97.01f, 0}, {0, 0.0f, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(Search({dir.File("db.fa")}, genome, c.MinMatches, c.MinIdentity).Hits.size(),
                  c.Hits)
            << c.MinMatches << " " << c.MinIdentity;
    }
}

namespace {

// The stored windows (offsets 1, 9, 17, ...) of aRecord from aFirst on that equal some 8-mer of
// aQuery, as diagonals: offset minus the query position of the first such 8-mer.
std::vector<int64_t>
ExactWindowDiagonals(const std::string& aRecord, const std::string& aQuery, std::size_t aFirst = 1)
{
    // Both positions are 1-based: a window at offset 79 equal to query base 1 gives diagonal 78.
    // find takes only the first occurrence in the query, and offsets below aFirst are dropped
    // after the search.
    std::vector<int64_t> diagonals;
    for (std::size_t offset = 1; offset + 7 <= aRecord.size(); offset += 8) {
        const std::size_t at = aQuery.find(aRecord.substr(offset - 1, 8));
        if (offset >= aFirst && at != std::string::npos) {
            diagonals.push_back(static_cast<int64_t>(offset) - static_cast<int64_t>(at + 1));
        }
    }
    return diagonals;
}

} // namespace

// What the k-mer evidence cannot rule out. A hit may hang over an end of the query with its
// stored windows all broken by the errors the identity allows: 72 matches and 8 gaps (90 %)
// along a record's last 72 bases, one gap inside each of its 8 stored windows there. It is a
// candidate only through windows of its overhang, which lie on unrelated diagonals.
TEST(Search, AHitAtTheQueryStartNeedsNoExactStoredWindowInItsOverlap)
{
    TTempDir dir;
    const std::string query = RandomBases(2000, 5);
    std::string overhang = RandomBases(78, 6);
    // Three query 8-mers with other bases beside them than in the query.
    for (const auto& [offset, at] : {std::pair{0, 500}, {24, 900}, {48, 1300}}) {
        overhang.replace(offset, 8, query.substr(at, 8));
        // Each flank is set to differ from the base beside that 8-mer in the query, so each copy
        // agrees with the query for exactly 8 bases.
        for (const int flank : {offset - 1, offset + 8}) {
            if (flank >= 0) {
                overhang[flank] = query[at + flank - offset] == 'A' ? 'C' : 'A';
            }
        }
    }
    // The record's bases 79 to 150 are query bases 1 to 80 without 7, 16, ..., 70.
    std::string overlap;
    std::size_t from = 0;
    // The lengths add up to 72 and skip one query base after each piece. The skips land inside
    // every stored window from offset 81 to 137; for example, the first 6 bases are record 79 to
    // 84, so window 81 to 88 spans the first skip.
    for (const std::size_t length : {6, 8, 8, 8, 8, 8, 8, 5, 13}) {
        overlap += query.substr(from, length);
        from += length + 1;
    }
    const std::string record = overhang + overlap;
    ASSERT_EQ(record.size(), 150u);
    WriteFile(dir.File("db.fa"), Fasta({{"end", record}}));

    const auto run = Search({dir.File("db.fa")}, query);
    ASSERT_EQ(run.Hits.size(), 1u);
    const TQueryEntry& hit = run.Hits[0];
    EXPECT_EQ(hit.Offset1, 78u);
    EXPECT_EQ(hit.Matches, 72u);
    // The 8 skipped query bases appear as 8 gaps, and 72 of 80 columns give the 90 % identity.
    EXPECT_EQ(hit.Mismatches, 8u);
    EXPECT_EQ(hit.GapCount2, 8u);
    EXPECT_FLOAT_EQ(hit.Identity, 90);
    // From offset 79 on, no stored window equals any query 8-mer.
    EXPECT_THAT(ExactWindowDiagonals(record, query, 79), ElementsAre());
    // The hit lies on diagonal 78; the windows that make the record a candidate lie far off.
    EXPECT_THAT(ExactWindowDiagonals(record, query),
                AllOf(SizeIs(Ge(3u)), Each(Lt(-400)), Contains(-500), Contains(-876)));
}

// A "-" of the record as aligned (a "-" of the record itself, or on the reverse strand any
// character without a complement, such as U) facing a gap of the query is a match: the diagonal
// moves at no cost. 10 stretches of 9 query bases with 6 such characters between them are a hit
// at 100 % whose exact stored windows lie 54 diagonals apart.
TEST(Search, GapCharactersOfARecordMoveTheDiagonalWithoutAnError)
{
    TTempDir dir;
    const std::string query = RandomBases(2000, 7);
    std::string dashed;
    for (std::size_t k = 0; k < 10; ++k) {
        // Only the first stretch has no leading dashes, giving 10 × 9 + 9 × 6 = 144 characters.
        dashed += (k == 0 ? "" : "------") + query.substr(300 + 9 * k, 9);
    }
    std::string withU = RevComp(query.substr(300, 9));
    for (std::size_t k = 1; k < 10; ++k) {
        // Prepending builds the reverse complement of the query stretches in order, with U in
        // place of each dash run.
        withU = RevComp(query.substr(300 + 9 * k, 9)) + "UUUUUU" + withU;
    }
    WriteFile(dir.File("db.fa"), Fasta({{"dashed", dashed}, {"withU", withU}}));
    // Only windows free of dashes match. They lie at offsets 1, 17, 73 and 89, and each dash run
    // shifts the diagonal by 6.
    EXPECT_THAT(ExactWindowDiagonals(dashed, query), ElementsAre(-300, -294, -252, -246));

    // The dashes cost nothing, so the result must be the same at 90 % and at 100 %.
    for (const float identity : {90.0f, 100.0f}) {
        const auto run = Search({dir.File("db.fa")}, query, 70, identity);
        ASSERT_EQ(run.Hits.size(), 2u) << identity;
        for (const TQueryEntry& hit : run.Hits) {
            EXPECT_EQ(hit.IsRevCompDirection, hit.DB_SampleName == "withU");
            EXPECT_EQ(hit.Matches, 144u) << hit.DB_SampleName;
            EXPECT_EQ(hit.Mismatches, 0u) << hit.DB_SampleName;
            EXPECT_EQ(hit.GapCount1, 54u) << hit.DB_SampleName;
        }
    }
}

TEST(Search, HitsOfSeveralDatabasesComeInOneDefinedOrder)
{
    TTempDir dir;
    const std::string genome = RandomBases(3000, 5);
    std::string shorter = genome.substr(2000, 120);
    // Equal Matches in both databases and within one: database order, then sequence ID.
    WriteFile(dir.File("a.fa"), Fasta({{"a0", genome.substr(0, 150)},
                                       {"a1 short", shorter},
                                       {"a2", genome.substr(300, 150)}}));
    WriteFile(dir.File("b.fa"),
              Fasta({{"b0", genome.substr(600, 150)}, {"b1 long", genome.substr(900, 200)}}));
    for (int round = 0; round < 3; ++round) {
        // The databases are added b first. Matches are 200, 150, 150, 150 and 120, so ties at 150
        // go by database order, then sequence ID. The three rounds must all give the same order.
        const auto run = Search({dir.File("b.fa"), dir.File("a.fa")}, genome);
        std::vector<std::string> names;
        for (const auto& hit : run.Hits) {
            names.push_back(hit.DB_SampleName);
        }
        EXPECT_THAT(names, ElementsAre("b1 long", "b0", "a0", "a2", "a1 short"));
    }
}

TEST(Search, ReportsProgressInOrder)
{
    TTempDir dir;
    const std::string genome = RandomBases(1000, 6);
    WriteFile(dir.File("db.fa"), Fasta({{"hit", genome.substr(0, 150)},
                                        {"weak", genome.substr(400, 24) + RandomBases(100, 7)}}));
    const auto run = Search({dir.File("db.fa")}, genome);
    std::vector<std::string> progress;
    for (const auto& text : run.Progress) {
        if (text.rfind("Processing ", 0) != 0 && text.rfind("Indexing", 0) != 0) {
            progress.push_back(text);
        }
    }
    // The index is expected beside the database, with the extension .kvidx.
    const std::string indexName = dir.File("db.kvidx");
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(progress[0], "Starting query ...");
    EXPECT_EQ(progress[1], "Querying database: db.fa");
    EXPECT_EQ(progress[2], "Creating index ...");
    const auto reading =
        std::find(progress.begin(), progress.end(), "Reading index " + indexName + " ...");
    ASSERT_NE(reading, progress.end());
    EXPECT_EQ(*(reading + 1), "Reading index finished ...");
    EXPECT_EQ(*(reading + 2), "Checking alignments, ID: 0");
    EXPECT_EQ(*(reading + 3), "Checking alignments, ID: 1");
    EXPECT_EQ(progress[progress.size() - 2], "Building query result");
    EXPECT_EQ(progress.back(), "Number of hits: 1");
}

TEST(Search, AListenerOfPhasesOnlyGetsEveryTextButThoseOfTheCandidates)
{
    TTempDir dir;
    const std::string genome = RandomBases(1000, 6);
    WriteFile(dir.File("db.fa"), Fasta({{"hit", genome.substr(0, 150)},
                                        {"weak", genome.substr(400, 24) + RandomBases(100, 7)},
                                        {"hit2", RevComp(genome.substr(500, 200))}}));
    // Reading rather than creating the index gives both runs below the same phase texts.
    Search({dir.File("db.fa")}, genome); // builds the index, so both runs below only read it
    const auto all = Search({dir.File("db.fa")}, genome);
    const auto phases =
        Search({dir.File("db.fa")}, genome, 70, 90, TKVQuery::TProgressTexts::PhasesOnly);
    std::vector<std::string> expected;
    for (const auto& text : all.Progress) {
        if (text.rfind("Checking alignments, ID: ", 0) != 0 && text.rfind("Processing ", 0) != 0) {
            expected.push_back(text);
        }
    }
    std::vector<std::string> got;
    for (const auto& text : phases.Progress) {
        if (text.rfind("Processing ", 0) != 0) {
            got.push_back(text);
        }
    }
    // All three records are candidates; "weak" fails the thresholds, leaving two hits.
    EXPECT_EQ(Checked(all).size(), 3u);
    EXPECT_EQ(got, expected);
    ASSERT_EQ(phases.Hits.size(), 2u);
    ASSERT_EQ(all.Hits.size(), 2u);
    for (std::size_t i = 0; i < all.Hits.size(); ++i) {
        ExpectSameHit(phases.Hits[i], all.Hits[i], "hit " + std::to_string(i));
    }
}

TEST(Search, NothingToSearch)
{
    TTempDir dir;
    WriteFile(dir.File("db.fa"), Fasta({{"r", RandomBases(150, 8)}}));
    // With no database, the search stops after its first text.
    EXPECT_THAT(Search({}, "ACGTACGTACGT").Progress,
                ElementsAre("Starting query ...", "No database specified."));
    // Seven bases hold no 8-mer, yet the search completes and reports zero hits.
    const auto shortQuery = Search({dir.File("db.fa")}, "ACGTACG");
    EXPECT_TRUE(shortQuery.Hits.empty());
    EXPECT_EQ(shortQuery.Progress.back(), "Number of hits: 0");
}

TEST(Search, AFailingDatabaseEndsTheSearchAfterItsTasks)
{
    TTempDir dir;
    const std::string genome = RandomBases(1000, 9);
    WriteFile(dir.File("good.fa"), Fasta({{"r", genome.substr(0, 150)}}));
    WriteFile(dir.File("bad.kvidx"), "not an index");
    WriteFile(dir.File("bad.fa"), Fasta({{"r", genome.substr(0, 150)}}));
    ::utime(dir.File("bad.fa").c_str(), nullptr);
    TKVQuery query;
    query.AddDatabase(dir.File("good.fa"));
    query.AddDatabase(dir.File("bad.fa"));
    EXPECT_THROW(query.Start(genome, TSearchSettings{}), TIndexError);
}

// One long low-complexity record whose alignment alone would take long: Cancel during it ends
// Start within seconds.
TEST(Search, CancelEndsALongAlignment)
{
    TTempDir dir;
    // Ten million A's with a C every 97 bases keep the alignment long and low in complexity.
    std::string record(10000000, 'A');
    for (std::size_t i = 0; i < record.size(); i += 97) {
        record[i] = 'C';
    }
    WriteFile(dir.File("db.fa"), Fasta({{"long", record}}));
    std::mt19937 random(12);
    std::string sequence;
    // Units of "AAAAAAAC" plus 12 random bases, 20 characters each, make 500 units and exactly
    // 10000 bases.
    while (sequence.size() < 10000) {
        sequence += "AAAAAAAC";
        for (int i = 0; i < 12; ++i) {
            sequence += "ACGT"[random() % 4];
        }
    }
    TKVQuery query;
    query.AddDatabase(dir.File("db.fa"));
    std::atomic<bool> aligning{false};
    query.OnProgress([&](const void*, const std::string& aText) {
        if (aText.find("Checking alignments") != std::string::npos) {
            aligning = true;
        }
    });
    std::chrono::steady_clock::time_point cancelled;
    // Waits for the first candidate report, then 300 ms into the alignment before cancelling, and
    // records when it cancelled to measure how long Start takes to return.
    std::thread canceller([&] {
        while (!aligning) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = std::chrono::steady_clock::now();
        query.Cancel();
    });
    const auto hits = query.Start(sequence, TSearchSettings{});
    const auto returned = std::chrono::steady_clock::now();
    aligning = true; // lets the canceller end should Start have returned without aligning
    canceller.join();
    EXPECT_TRUE(query.Cancelled());
    EXPECT_TRUE(hits.empty());
    // Start must return within StopBound of the Cancel.
    EXPECT_LT(returned - cancelled, StopBound);
}

TEST(Search, ACancelledSearchReturnsPromptly)
{
    TTempDir dir;
    const std::string genome = RandomBases(4000, 10);
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 2000; ++i) {
        // The reads overlap the genome heavily, so there are many candidates to check.
        records.push_back({"r" + std::to_string(i), genome.substr(i % 3800, 150)});
    }
    WriteFile(dir.File("db.fa"), Fasta(records));
    TKVQuery query;
    query.AddDatabase(dir.File("db.fa"));
    int checked = 0;
    query.OnProgress([&](const void*, const std::string& aText) {
        // Cancel is called from inside the listener, on the thread that reports.
        if (aText.find("Checking alignments") != std::string::npos && ++checked == 10) {
            query.Cancel();
        }
    });
    const auto hits = query.Start(genome, TSearchSettings{});
    EXPECT_TRUE(query.Cancelled());
    // After Cancel no further candidate is reported, and at most the 10 checked candidates can be
    // hits.
    EXPECT_EQ(checked, 10);
    EXPECT_LE(hits.size(), 10u);
}
