#include "query/KV_DBQuery.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>

void PrintTo(const TAlignedSequences& aAlignment, std::ostream* aOut)
{
    *aOut << "{" << aAlignment.Offset1 << " " << aAlignment.AlignedSequence1 << " / "
          << aAlignment.Offset2 << " " << aAlignment.AlignedSequence2 << "}";
}

namespace {

struct TIdentity
{
    uint32_t Matches = 0;
    uint32_t Mismatches = 0;
    uint32_t GapCount1 = 0;
    uint32_t GapCount2 = 0;
    float Identity = 0;

    bool operator==(const TIdentity&) const = default;
};

std::ostream& operator<<(std::ostream& aOut, const TIdentity& aIdentity)
{
    return aOut << "{matches " << aIdentity.Matches << ", mismatches " << aIdentity.Mismatches
                << ", gaps " << aIdentity.GapCount1 << "/" << aIdentity.GapCount2 << ", identity "
                << aIdentity.Identity << "}";
}

TIdentity Identity(const TAlignedSequences& aAlignment)
{
    TIdentity result;
    TKVQuery::GetIdentity(aAlignment, result.Matches, result.Mismatches, result.GapCount1,
                          result.GapCount2, result.Identity);
    return result;
}

// Seeded random letters of the given alphabet.
class TRandomLetters
{
public:
    explicit TRandomLetters(uint32_t aSeed)
        : fRandom(aSeed)
    {
    }

    std::string Text(std::size_t aLength, std::string_view aAlphabet = "ACGT")
    {
        std::string text(aLength, ' ');
        for (char& c : text) {
            c = aAlphabet[Below(static_cast<uint32_t>(aAlphabet.size()))];
        }
        return text;
    }

    // aSource with substitutions, insertions and deletions, each at about aRate percent / 3.
    std::string Mutated(const std::string& aSource, uint32_t aRate)
    {
        std::string result;
        for (char c : aSource) {
            const uint32_t pick = Below(100);
            if (pick >= aRate) {
                result.push_back(c);
            } else if (pick % 3 == 0) {
                result += Text(1);
            } else if (pick % 3 == 1) {
                result.push_back(c);
                result += Text(1);
            }
        }
        return result;
    }

    uint32_t Below(uint32_t aLimit)
    {
        return std::uniform_int_distribution<uint32_t>(0, aLimit - 1)(fRandom);
    }

private:
    std::mt19937 fRandom;
};

// Column (from 1) of the aPos-th character (1-based) of the source sequence in an aligned
// string whose only gaps are the inserted ones.
int64_t ColumnOf(const std::string& aAligned, uint32_t aOffset, int64_t aPos)
{
    int64_t seen = 0;
    for (std::size_t i = 0; i < aAligned.size(); ++i) {
        if (aAligned[i] != '-' && ++seen == aPos) {
            return aOffset + static_cast<int64_t>(i) + 1;
        }
    }
    return -1;
}

std::string UpperCase(std::string aText)
{
    for (char& c : aText) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return aText;
}

std::string LowerCase(std::string aText)
{
    for (char& c : aText) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return aText;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Gap insertion along a chain

TEST(AlignAlongDiagonals, InsertsGapsSoThatEveryDiagonalLinesUp)
{
    const std::string seq1 = "ABCDEFGHIJKLMNOPQRST";
    const std::string seq2 = "abcdefghijklmnopqrst";
    const struct
    {
        TSequenceDiagonalArray Chain;
        TAlignedSequences Expected;
    } cases[] = {
        // Three gaps into sequence 2 behind its first 8 characters; diagonal 0 starts in column
        // 3 and diagonal 1 in column 12 of both strings.
        {{{1, 3, 5}, {10, 9, 5}}, {seq1, 2, "abcdefgh---ijklmnopqrst", 0}},
        // The mirror case: three gaps into sequence 1 behind its first 6 characters.
        {{{1, 1, 5}, {7, 10, 5}}, {"ABCDEF---GHIJKLMNOPQRST", 0, seq2, 0}},
        // Gaps already inserted shift the later insertion points of the same string.
        {{{1, 1, 2}, {5, 3, 2}, {10, 6, 2}}, {seq1, 0, "ab--cde--fghijklmnopqrst", 0}},
        {{{3, 1, 2}, {6, 6, 2}, {9, 12, 2}}, {"ABCDE--FGH---IJKLMNOPQRST", 0, seq2, 2}},
        // Same offset for both diagonals: nothing to insert.
        {{{4, 2, 3}, {10, 8, 3}}, {seq1, 0, seq2, 2}},
        {{}, {seq1, 0, seq2, 0}},
    };
    for (const auto& c : cases) {
        const TAlignedSequences aligned = AlignAlongDiagonals(seq1, seq2, c.Chain);
        EXPECT_EQ(aligned, c.Expected);
        // The same gaps, recorded instead of made.
        const TAlignmentGaps gaps = GapsAlongDiagonals(seq1.size(), seq2.size(), c.Chain);
        EXPECT_EQ(TGappedText(seq1, gaps.Gaps1).Text(), c.Expected.AlignedSequence1);
        EXPECT_EQ(TGappedText(seq2, gaps.Gaps2).Text(), c.Expected.AlignedSequence2);
        EXPECT_EQ(gaps.Offset1, c.Expected.Offset1);
        EXPECT_EQ(gaps.Offset2, c.Expected.Offset2);
        for (const auto& d : c.Chain) {
            EXPECT_EQ(ColumnOf(aligned.AlignedSequence1, aligned.Offset1, d.p1),
                      ColumnOf(aligned.AlignedSequence2, aligned.Offset2, d.p2))
                << d.p1 << " " << d.p2;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// GetIdentity

TEST(GetIdentity, CountsOverTheOverlappingColumnsOnly)
{
    const struct
    {
        TAlignedSequences Alignment;
        TIdentity Expected;
    } cases[] = {
        {{"ACGT", 0, "ACGT", 0}, {4, 0, 0, 0, 100}},
        // Plain equality: N against A is a mismatch.
        {{"ACGN", 0, "ACGA", 0}, {3, 1, 0, 0, 75}},
        // A gap facing anything is a mismatch and counts for the string that holds it; two gaps
        // facing each other are equal.
        {{"AC-T-", 0, "A-GT-", 0}, {3, 2, 2, 2, 60}},
        // Only columns 3 to 6 overlap.
        {{"ACGT", 2, "GGACGTCC", 0}, {4, 0, 0, 0, 100}},
        {{"GGACGTCC", 0, "ACGA", 2}, {3, 1, 0, 0, 75}},
        // The worked example: columns 3 to 22, three gaps in sequence 2.
        {{"ACGTAGGCATTACGACCTGA", 2, "TTACGTAC---TTACGGATCCAG", 0}, {11, 9, 0, 3, 55}},
        // No overlapping column.
        {{"ACGT", 0, "ACGT", 4}, {}},
        {{"ACGT", 10, "ACGT", 0}, {}},
        {{"", 0, "ACGT", 0}, {}},
        {{"", 0, "", 0}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Identity(c.Alignment), c.Expected) << testing::PrintToString(c.Alignment);
    }
}

TEST(GetIdentity, IdentityIsComputedInDoubleAndStoredAsSingle)
{
    // 2 of 3 columns: the single nearest to 66.666..., not a value rounded twice.
    const TIdentity result = Identity({"ACG", 0, "ACT", 0});
    EXPECT_EQ(result.Identity, static_cast<float>(200.0 / 3));
}

// ---------------------------------------------------------------------------------------------
// MakeAlignment

TEST(MakeAlignment, IdenticalSequencesAlignWithoutGaps)
{
    const std::string sequence = TRandomLetters(1).Text(50);
    TAlignedSequences aligned;
    ASSERT_TRUE(TKVQuery::MakeAlignment(sequence, sequence, false, 8, 90, 8, aligned));
    EXPECT_EQ(aligned, (TAlignedSequences{sequence, 0, sequence, 0}));
    EXPECT_EQ(Identity(aligned), (TIdentity{50, 0, 0, 0, 100}));
}

TEST(MakeAlignment, UpperCasesAndReverseComplementsTheDatabaseSequence)
{
    TRandomLetters random(2);
    const std::string database = random.Text(60, "acgtACGTn");
    const std::string forward = UpperCase(database);
    const std::string reverse = Bit8StringToBit8RevCompString(forward);
    const std::string query = random.Text(5, "acgt") + reverse;

    TAlignedSequences aligned;
    ASSERT_TRUE(TKVQuery::MakeAlignment(query, database, true, 8, 90, 8, aligned));
    EXPECT_EQ(aligned, (TAlignedSequences{UpperCase(query), 0, reverse, 5}));
    EXPECT_EQ(Identity(aligned), (TIdentity{60, 0, 0, 0, 100}));

    // Only a to z change case; a character without complement becomes a gap of sequence 2.
    ASSERT_TRUE(TKVQuery::MakeAlignment("acgt*" + forward.substr(0, 30) + "x",
                                        forward.substr(0, 30) + "*", false, 8, 90, 8, aligned));
    EXPECT_EQ(aligned.AlignedSequence1, "ACGT*" + forward.substr(0, 30) + "X");
    EXPECT_EQ(aligned.AlignedSequence2, forward.substr(0, 30) + "*");
    const std::string withU = forward.substr(0, 20) + "U" + forward.substr(20, 20);
    std::string complemented = Bit8StringToBit8RevCompString(withU);
    ASSERT_EQ(complemented[20], '-');
    complemented[20] = 'A';
    ASSERT_TRUE(TKVQuery::MakeAlignment(complemented, withU, true, 8, 90, 8, aligned));
    EXPECT_EQ(aligned.AlignedSequence2[20], '-');
    EXPECT_EQ(Identity(aligned), (TIdentity{40, 1, 0, 1, static_cast<float>(4000.0 / 41)}));
}

TEST(MakeAlignment, QueryInsideTheDatabaseSequenceIsNotDilutedByTheRest)
{
    const std::string database = TRandomLetters(3).Text(300);
    const std::string query = database.substr(100, 80);
    TAlignedSequences aligned;
    ASSERT_TRUE(TKVQuery::MakeAlignment(query, database, false, 8, 90, 8, aligned));
    EXPECT_EQ(aligned, (TAlignedSequences{query, 100, database, 0}));
    EXPECT_EQ(Identity(aligned), (TIdentity{80, 0, 0, 0, 100}));
}

TEST(MakeAlignment, SimilarityThresholdAndFailures)
{
    const std::string query = "AAAACCCCGGGGTTTTACGTACGT";
    const std::string database = "AAAACCCGGGGTTTTACGTACGT";
    const float exact = static_cast<float>(23.0 / 24 * 100);
    const struct
    {
        uint32_t MinOverlap;
        float MinMatchPercent;
        uint32_t MatrixSize;
        bool Expected;
    } cases[] = {
        {4, exact, 8, true}, // equality is accepted
        {4, std::nextafter(exact, 200.0F), 8, false},
        {4, std::numeric_limits<float>::quiet_NaN(), 8, false},
        {20, 0, 8, false}, // main run of 19
        {4, 0, 1, false},
        {4, 0, 65536, false}, // cut to 16 bits: 0
        {4, 0, 65536 + 8, true},
    };
    for (const auto& c : cases) {
        TAlignedSequences aligned{"untouched", 7, "untouched", 9};
        EXPECT_EQ(TKVQuery::MakeAlignment(query, database, false, c.MinOverlap, c.MinMatchPercent,
                                          c.MatrixSize, aligned),
                  c.Expected)
            << c.MinOverlap << " " << c.MinMatchPercent << " " << c.MatrixSize;
        if (c.Expected) {
            EXPECT_EQ(aligned, (TAlignedSequences{query, 0, "AAAA-CCCGGGGTTTTACGTACGT", 0}));
        } else {
            EXPECT_EQ(aligned, (TAlignedSequences{"untouched", 7, "untouched", 9}));
        }
    }
    TAlignedSequences aligned;
    EXPECT_FALSE(TKVQuery::MakeAlignment("", "", false, 0, 0, 8, aligned));
    EXPECT_FALSE(TKVQuery::MakeAlignment("ACGT", "", true, 0, 0, 8, aligned));
    EXPECT_FALSE(TKVQuery::MakeAlignment("", "ACGT", false, 0, 0, 8, aligned));
}

TEST(MakeAlignment, EveryDiagonalLinesUpAndCountsCoverTheOverlap)
{
    TRandomLetters random(4);
    int aligned = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string base = random.Text(40 + random.Below(400), "ACGTACGTACGTNRY");
        const bool revComp = random.Below(2) == 1;
        std::string query = random.Mutated(base, random.Below(12));
        if (revComp) {
            query = Bit8StringToBit8RevCompString(query);
        }
        // Sometimes only a part of the database sequence, sometimes the other way round.
        if (random.Below(3) == 0) {
            query = query.substr(random.Below(20));
        }
        const std::string database =
            random.Below(3) == 0 ? random.Text(random.Below(30)) + base + random.Text(10) : base;

        TAlignedSequences result;
        const float minPercent = static_cast<float>(random.Below(95));
        const bool made =
            TKVQuery::MakeAlignment(query, database, revComp, 8, minPercent, 8, result);

        // The chain behind the alignment, from the same inputs.
        const std::string seq2 = revComp ? Bit8StringToBit8RevCompString(database) : database;
        const std::string bit4Query = Bit8StringToBit4String(query);
        const std::string bit4Seq2 = Bit8StringToBit4String(seq2);
        float similarity = 0;
        const auto chain = Bit4DiagonalFinder(bit4Query, bit4Seq2, 8, minPercent, 8, similarity);
        ASSERT_EQ(made, !chain.empty()) << "case " << i;
        if (!made) {
            continue;
        }
        ++aligned;
        ASSERT_EQ(result, AlignAlongDiagonals(query, seq2, chain)) << "case " << i;
        ASSERT_TRUE(result.Offset1 == 0 || result.Offset2 == 0);
        for (const auto& d : chain) {
            const int64_t column = ColumnOf(result.AlignedSequence1, result.Offset1, d.p1);
            ASSERT_EQ(column, ColumnOf(result.AlignedSequence2, result.Offset2, d.p2))
                << "case " << i;
            for (uint32_t k = 0; k < d.l; ++k) {
                const auto at = [&](const std::string& aText, uint32_t aOffset) {
                    return static_cast<uint8_t>(aText[column - aOffset - 1 + k]);
                };
                ASSERT_NE(CharToBit4ByteLookUp[at(result.AlignedSequence1, result.Offset1)] &
                              CharToBit4ByteLookUp[at(result.AlignedSequence2, result.Offset2)],
                          0)
                    << "case " << i << " diagonal " << d.p1 << " column " << column + k;
            }
        }
        const TIdentity counts = Identity(result);
        const int64_t first = std::max(result.Offset1, result.Offset2) + 1;
        const int64_t last = std::min(result.Offset1 + result.AlignedSequence1.size(),
                                      result.Offset2 + result.AlignedSequence2.size());
        ASSERT_EQ(counts.Matches + counts.Mismatches, std::max<int64_t>(0, last - first + 1));
    }
    EXPECT_GT(aligned, 100) << "too few pairs aligned to test anything";
}

// ---------------------------------------------------------------------------------------------
// TQueryAligner: MakeAlignment of one query against many database sequences

// Pairs whose alignment takes about a minute (quadratic lookups of probes in long runs of one
// base, or a scan of a long candidate for every probe): a stop check that fires 0.3 s in must end
// it within seconds, with no alignment, both when the query is the longer sequence and when the
// candidate is.
TEST(QueryAligner, AStopCheckEndsALongAlignment)
{
    const auto polyAWithC = [](std::size_t aLength, std::size_t aPeriod) {
        std::string text(aLength, 'A');
        for (std::size_t i = 0; i < aLength; i += aPeriod) {
            text[i] = 'C';
        }
        return text;
    };
    std::mt19937 random(11);
    const auto randomBases = [&random](std::size_t aLength) {
        std::string bases(aLength, 'A');
        for (char& base : bases) {
            base = "ACGT"[random() % 4];
        }
        return bases;
    };
    std::string shortQuery;
    while (shortQuery.size() < 20000) {
        shortQuery += "AAAAAAAC";
        for (int i = 0; i < 12; ++i) {
            shortQuery += "ACGT"[random() % 4];
        }
    }
    const struct
    {
        const char* Name;
        std::string Query;
        std::string Candidate;
    } cases[] = {
        // Long enough that even the near-linear run search takes seconds.
        {"query longer", std::string(8000000, 'A'), polyAWithC(8000000, 97)},
        {"candidate longer", shortQuery, polyAWithC(20000000, 97)},
        // Every probe of N is searched by a scan of the whole candidate.
        {"query of N", std::string(100000, 'N'), randomBases(40000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TQueryAligner aligner(c.Query, 8, 90, 8);
        TQueryAligner::TScratch scratch;
        TAlignedSequences alignment;
        std::atomic<bool> stop{false};
        const auto stopRequested = [&stop] { return stop.load(); };
        const auto start = std::chrono::steady_clock::now();
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const bool aligned =
            aligner.Align(c.Candidate, false, alignment, scratch, TKernelStopCheck(stopRequested));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_FALSE(aligned);
        EXPECT_LT(elapsed, StopBound);
        // The plain path of MakeAlignment stops the same way.
        if (c.Candidate.size() > c.Query.size()) {
            stop = true;
            const auto again = std::chrono::steady_clock::now();
            EXPECT_FALSE(TKVQuery::MakeAlignment(c.Query, c.Candidate, false, 8, 90, 8, alignment,
                                                 TKernelStopCheck(stopRequested)));
            EXPECT_LT(std::chrono::steady_clock::now() - again, StopBound);
        }
    }
}

TEST(QueryAligner, GivesWhatMakeAlignmentGives)
{
    TRandomLetters random(5);
    TQueryAligner::TScratch scratch;
    int made = 0;
    for (int q = 0; q < 40; ++q) {
        // Letters as files hold them: either case, ambiguity codes, N, U, and characters that
        // are no nucleotide at all.
        const std::string_view alphabet = q % 4 == 0   ? "ACGTacgtNnRYKMSWBDHVUu-*x"
                                          : q % 4 == 1 ? "ACGTACGTACGTacgtN"
                                                       : "ACGT";
        const std::string query =
            random.Text(q % 8 == 0 ? random.Below(30) : 200 + random.Below(2500), alphabet);
        const uint32_t minOverlap = q % 5 == 0 ? random.Below(16) : 8;
        const float minPercent = q % 3 == 0 ? static_cast<float>(random.Below(101)) : 90.0F;
        const uint32_t matrixSize = q % 7 == 0 ? 2 + random.Below(20) : 8;
        const TQueryAligner aligner(query, minOverlap, minPercent, matrixSize);
        for (int c = 0; c < 50; ++c) {
            const bool revComp = random.Below(2) == 1;
            std::string database;
            if (random.Below(2) == 0 && !query.empty()) {
                const uint32_t start = random.Below(static_cast<uint32_t>(query.size()));
                database =
                    random.Mutated(query.substr(start, 60 + random.Below(200)), random.Below(12));
                if (revComp) {
                    database = Bit8StringToBit8RevCompString(UpperCase(database));
                }
                if (random.Below(2) == 0) {
                    database = LowerCase(database);
                }
            } else {
                database = random.Text(random.Below(c % 10 == 0 ? 4000 : 300), alphabet);
            }
            TAlignedSequences plain{"untouched", 1, "untouched", 2};
            TAlignedSequences fast = plain;
            const bool plainMade = TKVQuery::MakeAlignment(query, database, revComp, minOverlap,
                                                           minPercent, matrixSize, plain);
            ASSERT_EQ(aligner.Align(database, revComp, fast, scratch), plainMade)
                << "query " << q << " candidate " << c;
            ASSERT_EQ(fast, plain) << "query " << q << " candidate " << c;
            // The compact form a hit keeps gives the same strings and counts.
            TQueryEntry hit;
            ASSERT_EQ(aligner.Align(database, revComp, hit, scratch), plainMade);
            if (plainMade) {
                ASSERT_EQ(hit.AlignedQuery(), plain.AlignedSequence1) << q << " " << c;
                ASSERT_EQ(hit.AlignedRecord(), plain.AlignedSequence2) << q << " " << c;
                ASSERT_EQ(hit.Offset1, plain.Offset1);
                ASSERT_EQ(hit.Offset2, plain.Offset2);
                TIdentity counts;
                TKVQuery::GetIdentity(hit, counts.Matches, counts.Mismatches, counts.GapCount1,
                                      counts.GapCount2, counts.Identity);
                ASSERT_EQ(counts, Identity(plain)) << q << " " << c;
            }
            made += plainMade ? 1 : 0;
        }
    }
    EXPECT_GT(made, 150) << "too few pairs aligned to test anything";
}

TEST(QueryAligner, HitsShareOneQueryThatOutlivesTheAligner)
{
    const std::string query = "acgtTTGACCAGTACGGATTACAGGCATTACGATCGGACTAACGT";
    const std::string record = "TTGACCAGTACGGATTACAGGCATTACGATCGGACT";
    std::vector<TQueryEntry> hits(2);
    {
        const TQueryAligner aligner(query, 8, 90, 8);
        TQueryAligner::TScratch scratch;
        ASSERT_TRUE(aligner.Align(record, false, hits[0], scratch));
        ASSERT_TRUE(aligner.Align(LowerCase(Bit8StringToBit8RevCompString(record)), true, hits[1],
                                  scratch));
    }
    EXPECT_EQ(hits[0].Query.get(), hits[1].Query.get()) << "one query string for all hits";
    for (const TQueryEntry& hit : hits) {
        EXPECT_EQ(hit.AlignedQuery(), UpperCase(query));
        EXPECT_EQ(hit.AlignedRecord(), record) << "upper case, in the direction aligned";
        EXPECT_EQ(hit.Offset2, 4u);
    }
}

// ---------------------------------------------------------------------------------------------
// TCandidateFilter: the exact pre-filter in front of the aligner

namespace {

// The defaults, the identities a user sets for noisy reads, and extremes of both.
const struct
{
    uint32_t MinMatches;
    float MinPercent;
} FilterThresholds[] = {{70, 90},   {70, 80},  {70, 70}, {30, 85},     {100, 95},   {0, 90},
                        {1, 99.5F}, {70, 100}, {20, 60}, {200, 92.5F}, {70, 88.9F}, {40, 87.5F}};

// The test a search makes of an alignment before it keeps it as a hit.
bool KeptAsHit(const TAlignedSequences& aAlignment, uint32_t aMinMatches, float aMinPercent)
{
    const TIdentity counts = Identity(aAlignment);
    return static_cast<double>(counts.Identity) >= static_cast<double>(aMinPercent) &&
           counts.Matches >= aMinMatches;
}

std::string RevComp(const std::string& aBases)
{
    return Bit8StringToBit8RevCompString(UpperCase(aBases));
}

// An alignment of aMatches match columns and aErrors error columns (substitutions, gaps in
// either sequence) against the query from aStart on, errors spread evenly, at random or in one
// clump; with aHead, the read starts with aHead bases that lie before the query (a read longer
// than the query). Returns the read; aAlignment frames it against the whole query.
std::string BuildAlignment(TRandomLetters& aRandom,
                           const std::string& aQuery,
                           uint32_t aStart,
                           uint32_t aMatches,
                           uint32_t aErrors,
                           uint32_t aLayout,
                           uint32_t aHead,
                           TAlignedSequences& aAlignment)
{
    const uint32_t columns = aMatches + aErrors;
    std::vector<bool> isError(columns, false);
    for (uint32_t e = 0; e < aErrors; ++e) {
        uint32_t column = 0;
        if (aLayout == 0) {
            column = static_cast<uint32_t>((uint64_t{e} + 1) * columns / (aErrors + 1));
        } else if (aLayout == 1) {
            do {
                column = aRandom.Below(columns);
            } while (isError[column]);
        } else {
            column = columns / 3 + e;
        }
        isError[std::min(column, columns - 1)] = true;
    }
    std::string row1;
    std::string row2;
    uint32_t q = aStart;
    for (uint32_t c = 0; c < columns && q < aQuery.size(); ++c) {
        const char base = aQuery[q];
        if (!isError[c]) {
            row1 += base;
            row2 += base;
            ++q;
            continue;
        }
        switch (aRandom.Below(3)) {
        case 0: { // substitution
            char other = base;
            while (other == base) {
                other = "ACGT"[aRandom.Below(4)];
            }
            row1 += base;
            row2 += other;
            ++q;
            break;
        }
        case 1: // a gap in the read
            row1 += base;
            row2 += '-';
            ++q;
            break;
        default: // a gap in the query
            row1 += '-';
            row2 += "ACGT"[aRandom.Below(4)];
        }
    }
    const std::string head = aRandom.Text(aHead);
    aAlignment.AlignedSequence1 = aQuery.substr(0, aStart) + row1 + aQuery.substr(q);
    aAlignment.AlignedSequence2 = head + row2;
    aAlignment.Offset1 = aHead;
    aAlignment.Offset2 = aHead > 0 ? 0 : aStart;
    std::string read = head;
    for (char c : row2) {
        if (c != '-') {
            read += c;
        }
    }
    return read;
}

} // namespace

TEST(CandidateFilter, PassesEveryAlignmentThatWouldBeKept)
{
    // The bound holds for any alignment, not only for the chains the aligner finds: alignments
    // at exactly the thresholds (the most errors they allow, at the fewest matches), with the
    // errors cut into the most runs, clumped or at random, on both strands, in either case.
    TRandomLetters random(21);
    const std::string queries[] = {
        random.Text(3000), std::string(400, 'A') + random.Text(800, "AC") + random.Text(1200)};
    TCandidateFilter::TScratch scratch;
    int kept = 0;
    for (const auto& thresholds : FilterThresholds) {
        for (const std::string& query : queries) {
            const TCandidateFilter filter(query, thresholds.MinMatches, thresholds.MinPercent);
            for (int trial = 0; trial < 60; ++trial) {
                const uint32_t matches =
                    std::max<uint32_t>(thresholds.MinMatches, 1) +
                    (trial % 3 == 0 ? 0 : random.Below(trial % 3 == 1 ? 40 : 900));
                // The most errors the identity allows, then fewer until the alignment is kept.
                uint32_t errors = static_cast<uint32_t>(
                    std::ceil(matches * (100.0 / thresholds.MinPercent - 1)) + 1);
                const uint32_t layout = trial % 3;
                const uint32_t head = trial % 5 == 0 ? 1 + random.Below(300) : 0;
                for (;; --errors) {
                    TAlignedSequences alignment;
                    const uint32_t start =
                        head > 0 ? 0 : random.Below(static_cast<uint32_t>(query.size()) / 2);
                    std::string read = BuildAlignment(random, query, head > 0 ? 0 : start, matches,
                                                      errors, layout, head, alignment);
                    if (KeptAsHit(alignment, thresholds.MinMatches, thresholds.MinPercent)) {
                        if (trial % 2 == 0) {
                            read = LowerCase(read);
                        }
                        const std::string label =
                            "thresholds " + std::to_string(thresholds.MinMatches) + "/" +
                            std::to_string(thresholds.MinPercent) + " matches " +
                            std::to_string(matches) + " errors " + std::to_string(errors);
                        ASSERT_TRUE(filter.MayHit(read, false, scratch)) << label;
                        ASSERT_TRUE(filter.MayHit(RevComp(read), true, scratch)) << label;
                        ++kept;
                        break;
                    }
                    if (errors == 0) {
                        break;
                    }
                }
            }
        }
    }
    EXPECT_GT(kept, 1000) << "too few alignments kept to test anything";
}

TEST(CandidateFilter, PassesReadsThatOverlapOnlyAnEndOfTheQuery)
{
    // Exact overlaps of the query's last or first bases with a read that hangs over that end:
    // their pairs all lie on the lowest or the highest diagonals, in the first or last bucket of
    // the bucket bounds, with few pairs (short reads) and with many (long overhangs).
    TRandomLetters random(27);
    const std::string query = random.Text(3000);
    TCandidateFilter::TScratch scratch;
    for (const auto& thresholds : {FilterThresholds[0], FilterThresholds[1], FilterThresholds[4],
                                   FilterThresholds[9], FilterThresholds[11]}) {
        const TCandidateFilter filter(query, thresholds.MinMatches, thresholds.MinPercent);
        for (const uint32_t overlap : {75U, 100U, 200U, 300U, 500U, 700U, 1100U}) {
            if (overlap < thresholds.MinMatches) {
                continue;
            }
            for (const uint32_t overhang : {0U, 40U, 3900U}) {
                const std::string reads[] = {query.substr(query.size() - overlap) +
                                                 random.Text(overhang),
                                             random.Text(overhang) + query.substr(0, overlap)};
                for (const std::string& read : reads) {
                    const std::string label = std::to_string(thresholds.MinMatches) + "/" +
                                              std::to_string(thresholds.MinPercent) + ", " +
                                              std::to_string(overlap) + " bases of the query's " +
                                              (&read == &reads[0] ? "end" : "start") +
                                              ", overhang " + std::to_string(overhang);
                    EXPECT_TRUE(filter.MayHit(read, false, scratch)) << label;
                    EXPECT_TRUE(filter.MayHit(RevComp(read), true, scratch)) << label;
                }
            }
        }
    }
}

TEST(CandidateFilter, RejectsNothingTheAlignerWouldKeep)
{
    // The filter against the aligner and the test of the search, on candidates as files hold
    // them: related reads with substitutions and indels up to and beyond the thresholds, long
    // noisy reads longer than the query, low-complexity reads against a low-complexity query
    // (one k-mer very many times), reads with IUPAC codes and N runs, unrelated reads.
    TRandomLetters random(22);
    TQueryAligner::TScratch alignerScratch;
    TCandidateFilter::TScratch scratch;
    int kept = 0;
    int unrelated = 0;
    int unrelatedRejected = 0;
    for (int q = 0; q < 24; ++q) {
        const auto& thresholds = FilterThresholds[q % std::size(FilterThresholds)];
        const std::string query =
            q % 4 == 3
                ? std::string(300, 'A') + random.Text(600, "AT") + random.Text(400)
                : random.Text(q % 2 == 0 ? 500 + random.Below(200) : 2000 + random.Below(500));
        const TQueryAligner aligner(query, 8, thresholds.MinPercent, 8);
        const TCandidateFilter filter(query, thresholds.MinMatches, thresholds.MinPercent);
        for (int c = 0; c < 120; ++c) {
            const uint32_t kind = c % 6;
            std::string read;
            if (kind <= 1) {
                const uint32_t start = random.Below(static_cast<uint32_t>(query.size()));
                read = random.Mutated(query.substr(start, 60 + random.Below(200)),
                                      random.Below(kind == 0 ? 12 : 40));
            } else if (kind == 2) {
                read = random.Text(random.Below(400)) +
                       random.Mutated(query, 10 + random.Below(25)) +
                       random.Text(random.Below(400));
            } else if (kind == 3) {
                read = c % 12 == 3 ? std::string(100 + random.Below(200), 'A')
                                   : random.Text(150 + random.Below(300), "AT");
            } else if (kind == 4) {
                const uint32_t start = random.Below(static_cast<uint32_t>(query.size()));
                read = random.Mutated(query.substr(start, 150), random.Below(10));
                const auto at = random.Below(static_cast<uint32_t>(read.size()) + 1);
                read.insert(at, c % 12 == 4 ? std::string(1 + random.Below(30), 'N')
                                            : random.Text(1 + random.Below(3), "RYKMSWBDHVN"));
            } else {
                read = random.Text(150 + random.Below(c % 24 == 5 ? 5000 : 200));
            }
            const bool revComp = random.Below(2) == 1;
            if (revComp) {
                read = RevComp(read);
            }
            if (random.Below(3) == 0) {
                read = LowerCase(read);
            }
            TAlignedSequences alignment;
            const bool hit = aligner.Align(read, revComp, alignment, alignerScratch) &&
                             KeptAsHit(alignment, thresholds.MinMatches, thresholds.MinPercent);
            const bool mayHit = filter.MayHit(read, revComp, scratch);
            if (hit) {
                ASSERT_TRUE(mayHit) << "query " << q << " candidate " << c;
                ++kept;
            }
            if (kind == 5 && thresholds.MinMatches == 70 && thresholds.MinPercent == 90) {
                ++unrelated;
                unrelatedRejected += mayHit ? 0 : 1;
            }
        }
    }
    EXPECT_GT(kept, 300) << "too few hits to test anything";
    // At the default thresholds nearly every unrelated read is rejected.
    EXPECT_GE(unrelatedRejected * 10, unrelated * 9) << unrelatedRejected << " of " << unrelated;
}

namespace {

// MayHit as its bound reads, counted the slow way: every pair of equal q-grams by looking up
// texts, the pairs of each window of diagonals counted from every pair on, every range of error
// counts judged.
bool TextbookMayHit(const std::string& aQuery,
                    const std::string& aRead,
                    bool aRevComp,
                    uint32_t aMinMatches,
                    float aMinPercent,
                    uint32_t aGramSize)
{
    const uint32_t q = aGramSize;
    if (q == 0) {
        return true;
    }
    const auto isBase = [](char c) {
        return std::string_view("ACGTacgt").find(c) != std::string_view::npos;
    };
    if (!std::all_of(aRead.begin(), aRead.end(), isBase)) {
        return true;
    }
    const std::string query = UpperCase(aQuery);
    const std::string read = aRevComp ? RevComp(aRead) : UpperCase(aRead);
    const std::size_t budget = 4 * read.size() + 256;
    // Query position of every q-gram of bases, by its text.
    std::map<std::string, std::vector<int64_t>, std::less<>> grams;
    double heldGrams = 0;
    for (std::size_t i = 0; i + q <= query.size(); ++i) {
        const std::string gram = query.substr(i, q);
        if (std::all_of(gram.begin(), gram.end(), isBase)) {
            grams[gram].push_back(static_cast<int64_t>(i));
            ++heldGrams;
        }
    }
    const double readGrams = read.size() >= q ? static_cast<double>(read.size() - q + 1) : 0;
    if (readGrams * heldGrams / std::pow(4.0, q) > static_cast<double>(budget) / 2) {
        return true;
    }
    std::vector<int64_t> diagonals;
    std::vector<std::pair<int64_t, int64_t>> pairs; // diagonal, read position
    for (std::size_t j = 0; j + q <= read.size(); ++j) {
        const auto found = grams.find(std::string_view(read).substr(j, q));
        if (found != grams.end()) {
            for (const int64_t i : found->second) {
                diagonals.push_back(static_cast<int64_t>(j) - i);
                pairs.emplace_back(static_cast<int64_t>(j) - i, static_cast<int64_t>(j));
            }
        }
    }
    if (diagonals.size() > budget) {
        return true;
    }
    std::sort(diagonals.begin(), diagonals.end());
    const uint64_t minMatches = std::max<uint32_t>(aMinMatches, 1);
    const uint64_t mostMatches = std::min(query.size(), read.size());
    if (mostMatches < minMatches) {
        return false;
    }
    const double perMatch = std::max(0.0, 100.0 / (aMinPercent * (1 - 1e-5)) - 1);
    const auto mostErrors = [&](uint64_t aMatches) {
        return static_cast<uint64_t>(std::floor(static_cast<double>(aMatches) * perMatch));
    };
    const uint64_t lastErrors = mostErrors(mostMatches);
    for (uint64_t e1 = mostErrors(minMatches); e1 <= lastErrors;) {
        const uint64_t e2 = std::min(lastErrors, e1 + (e1 < 16 ? 0 : e1 / 8));
        uint64_t fewestMatches = minMatches;
        while (fewestMatches <= query.size() && mostErrors(fewestMatches) < e1) {
            ++fewestMatches;
        }
        const int64_t required =
            fewestMatches > query.size()
                ? 0
                : static_cast<int64_t>(fewestMatches) - static_cast<int64_t>((e2 + 1) * (q - 1));
        if (required <= 0) {
            return true;
        }
        bool plain = false;
        for (const int64_t low : diagonals) {
            const auto inWindow = std::upper_bound(diagonals.begin(), diagonals.end(),
                                                   low + static_cast<int64_t>(e2)) -
                                  std::lower_bound(diagonals.begin(), diagonals.end(), low);
            plain = plain || inWindow >= required;
        }
        // The pairs an alignment of the range can hold lie within its reach along the read: at
        // most (its most matches + e2) columns. Counted in two neighbouring buckets of 2^s >= e2 +
        // 1 diagonals, from the lowest diagonal on.
        uint64_t mostOfRange = fewestMatches;
        while (mostOfRange < mostMatches && mostErrors(mostOfRange + 1) <= e2) {
            ++mostOfRange;
        }
        const auto reach = static_cast<int64_t>(mostOfRange + e2 - q);
        int64_t bucketWidth = 1;
        while (bucketWidth < static_cast<int64_t>(e2 + 1)) {
            bucketWidth *= 2;
        }
        const auto bucketOf = [&](int64_t aDiagonal) {
            return (aDiagonal + static_cast<int64_t>(query.size()) - 1) / bucketWidth;
        };
        bool local = false;
        for (const auto& [lowDiagonal, lowStart] : plain ? pairs : decltype(pairs){}) {
            for (const int64_t bucket : {bucketOf(lowDiagonal) - 1, bucketOf(lowDiagonal)}) {
                const auto inBox =
                    std::count_if(pairs.begin(), pairs.end(), [&](const auto& aPair) {
                        return aPair.second >= lowStart && aPair.second <= lowStart + reach &&
                               (bucketOf(aPair.first) == bucket ||
                                bucketOf(aPair.first) == bucket + 1);
                    });
                local = local || inBox >= required;
            }
        }
        if (plain && local) {
            return true;
        }
        e1 = e2 + 1;
    }
    return false;
}

} // namespace

TEST(CandidateFilter, DecidesAsTheTextbookCountOfItsBound)
{
    // The counting shortcuts (the q-gram table, the buckets of diagonals, the fewest pairs of
    // every range made in advance) give the decision of the plain count: reads near the
    // thresholds, unrelated and low-complexity reads, reads with IUPAC codes or N, in lower
    // case, longer than the query, in both directions, for every threshold of the table.
    TRandomLetters random(24);
    const std::string queries[] = {
        random.Text(700), std::string(120, 'A') + random.Text(200, "AC") + random.Text(300),
        random.Text(150) + "N" + random.Text(250)};
    TCandidateFilter::TScratch scratch;
    int rejected = 0;
    int passed = 0;
    for (const auto& thresholds : FilterThresholds) {
        for (const std::string& query : queries) {
            const TCandidateFilter fastest(query, thresholds.MinMatches, thresholds.MinPercent);
            const TCandidateFilter scalar(query, thresholds.MinMatches, thresholds.MinPercent,
                                          TCandidateFilter::TScan::Scalar);
            for (int c = 0; c < 32; ++c) {
                std::string read;
                const uint32_t start = random.Below(static_cast<uint32_t>(query.size()) - 100);
                switch (c % 8) {
                case 0:
                    read = random.Text(150);
                    break;
                case 1:
                    read = random.Mutated(query.substr(start, 150), 5 + random.Below(25));
                    break;
                case 2:
                    read = random.Text(200) + random.Mutated(query, 10) + random.Text(100);
                    break;
                case 3:
                    read = c % 12 == 3 ? std::string(160, 'A') : random.Text(150, "AC");
                    break;
                case 4:
                    read = random.Mutated(query.substr(start, 100), 8);
                    read.insert(random.Below(static_cast<uint32_t>(read.size())),
                                c % 16 == 4 ? "NNNN" : "R");
                    break;
                case 6:
                case 7: {
                    // About the most errors the identity allows, at about the fewest matches.
                    const uint32_t matches = std::max<uint32_t>(thresholds.MinMatches, 1) +
                                             random.Below(c % 2 == 0 ? 40 : 400);
                    const auto errors = static_cast<uint32_t>(
                        std::max(0.0, std::floor(matches * (100.0 / thresholds.MinPercent - 1)) +
                                          random.Below(3) - 1.0));
                    TAlignedSequences alignment;
                    read = BuildAlignment(random, query, c % 2 == 0 ? start / 2 : 0, matches,
                                          errors, c % 3, 0, alignment);
                    break;
                }
                default:
                    read = LowerCase(random.Mutated(query.substr(start, 90), 15));
                }
                for (const bool revComp : {false, true}) {
                    const std::string candidate = revComp ? RevComp(read) : read;
                    const bool mayHit = fastest.MayHit(candidate, revComp, scratch);
                    ASSERT_EQ(mayHit,
                              TextbookMayHit(query, candidate, revComp, thresholds.MinMatches,
                                             thresholds.MinPercent, fastest.GramSize()))
                        << thresholds.MinMatches << "/" << thresholds.MinPercent << " read " << c
                        << (revComp ? " reverse" : "");
                    ASSERT_EQ(scalar.MayHit(candidate, revComp, scratch), mayHit)
                        << "scalar scan, read " << c;
                    (mayHit ? passed : rejected) += 1;
                }
            }
        }
    }
    EXPECT_GT(rejected, 100);
    EXPECT_GT(passed, 100);
}

TEST(CandidateFilter, DecidesAsTheTextbookCountOnLongReads)
{
    // Long noisy reads against a long query, where most unrelated reads share short exact runs
    // with the query somewhere and only their distance along the read tells them apart: unrelated
    // reads, related stretches with many indels inside unrelated flanks, reads longer than the
    // query, low-complexity reads; every alignment at the thresholds must still pass.
    TRandomLetters random(26);
    const std::string query = random.Text(2500);
    TCandidateFilter::TScratch scratch;
    int rejected = 0;
    int passed = 0;
    for (const auto& thresholds : {FilterThresholds[0], FilterThresholds[4], FilterThresholds[9],
                                   FilterThresholds[10], FilterThresholds[11]}) {
        const TCandidateFilter filter(query, thresholds.MinMatches, thresholds.MinPercent);
        ASSERT_GT(filter.GramSize(), 0U);
        for (int c = 0; c < 24; ++c) {
            std::string read;
            const uint32_t start = random.Below(1500);
            bool atThresholds = false;
            switch (c % 6) {
            case 0:
            case 1:
                read = random.Text(1500 + random.Below(3000));
                break;
            case 2:
                read = random.Text(random.Below(2000)) +
                       random.Mutated(query.substr(start, 200 + random.Below(800)),
                                      10 + random.Below(30)) +
                       random.Text(random.Below(2000));
                break;
            case 3:
                read = random.Text(600) + random.Mutated(query, 15) + random.Text(900);
                break;
            case 4: {
                const uint32_t matches = std::max<uint32_t>(thresholds.MinMatches, 1) +
                                         random.Below(c % 12 == 4 ? 30 : 700);
                auto errors = static_cast<uint32_t>(
                    std::floor(matches * (100.0 / thresholds.MinPercent - 1)));
                for (;; --errors) {
                    TAlignedSequences alignment;
                    const uint32_t head = c % 12 == 4 ? 0 : 1 + random.Below(1000);
                    read = BuildAlignment(random, query, head > 0 ? 0 : start, matches, errors,
                                          c % 3, head, alignment);
                    if (KeptAsHit(alignment, thresholds.MinMatches, thresholds.MinPercent)) {
                        atThresholds = true;
                        break;
                    }
                    if (errors == 0) {
                        break;
                    }
                }
                break;
            }
            default:
                read = random.Text(2000 + random.Below(2000), c % 12 == 5 ? "AC" : "ACGT");
            }
            for (const bool revComp : {false, true}) {
                const std::string candidate = revComp ? RevComp(read) : read;
                const bool mayHit = filter.MayHit(candidate, revComp, scratch);
                ASSERT_EQ(mayHit, TextbookMayHit(query, candidate, revComp, thresholds.MinMatches,
                                                 thresholds.MinPercent, filter.GramSize()))
                    << thresholds.MinMatches << "/" << thresholds.MinPercent << " read " << c
                    << " of length " << read.size() << (revComp ? " reverse" : "");
                if (atThresholds) {
                    ASSERT_TRUE(mayHit) << "alignment at the thresholds, read " << c;
                }
                (mayHit ? passed : rejected) += 1;
            }
        }
    }
    EXPECT_GT(rejected, 60);
    EXPECT_GT(passed, 40);
}

TEST(CandidateFilter, VectorScanDecidesAsTheScalarScan)
{
    // The vector scan works in steps of 16 and 32 positions and in blocks of 4,096 q-grams, and
    // reads the reverse complement in text order: reads of every length around those steps, one
    // character that is not a base at every position of some of them (first and last included),
    // reads that cross a block, each in either case and direction, for q-grams of 8 down to 4.
    TRandomLetters random(25);
    const std::string query = random.Text(1500);
    TCandidateFilter::TScratch scratch;
    int rejected = 0;
    int passed = 0;
    for (const auto& thresholds :
         {FilterThresholds[0], FilterThresholds[3], FilterThresholds[10], FilterThresholds[11]}) {
        const TCandidateFilter fastest(query, thresholds.MinMatches, thresholds.MinPercent);
        const TCandidateFilter scalar(query, thresholds.MinMatches, thresholds.MinPercent,
                                      TCandidateFilter::TScan::Scalar);
        if (!fastest.VectorScan()) {
            GTEST_SKIP() << "the processor has no AVX2";
        }
        ASSERT_GT(fastest.GramSize(), 0U);
        std::vector<std::string> reads;
        for (uint32_t length = 1; length <= 200; ++length) {
            const uint32_t start = random.Below(static_cast<uint32_t>(query.size()) - length);
            reads.push_back(random.Mutated(query.substr(start, length), length / 12));
        }
        for (const uint32_t length : {31U, 32U, 33U, 47U, 150U}) {
            const std::string read = random.Text(length);
            for (uint32_t at = 0; at < length; ++at) {
                std::string marked = read;
                marked[at] = "NnRy-"[at % 5];
                reads.push_back(marked);
            }
        }
        reads.push_back(random.Text(4100) + query + random.Text(3000));
        reads.push_back(random.Mutated(query + query + query, 5));
        for (std::size_t r = 0; r < reads.size(); ++r) {
            const std::string read = r % 3 == 0 ? LowerCase(reads[r]) : reads[r];
            for (const bool revComp : {false, true}) {
                const std::string candidate = revComp ? RevComp(read) : read;
                const bool mayHit = fastest.MayHit(candidate, revComp, scratch);
                ASSERT_EQ(mayHit, scalar.MayHit(candidate, revComp, scratch))
                    << thresholds.MinMatches << "/" << thresholds.MinPercent << " read " << r
                    << " of length " << read.size() << (revComp ? " reverse" : "");
                (mayHit ? passed : rejected) += 1;
            }
        }
    }
    EXPECT_GT(rejected, 100);
    EXPECT_GT(passed, 100);
}

TEST(CandidateFilter, PassesWhatItsBoundDoesNotCover)
{
    TRandomLetters random(23);
    const std::string query = random.Text(2000);
    const std::string unrelated = random.Text(150);
    TCandidateFilter::TScratch scratch;
    const TCandidateFilter filter(query, 70, 90);
    EXPECT_FALSE(filter.MayHit(unrelated, false, scratch));
    // Ambiguity codes and N match by their bases, gaps and other characters by equality.
    for (const char* inserted : {"N", "n", "R", "y", "U", "-", "*"}) {
        EXPECT_TRUE(filter.MayHit(unrelated + inserted, false, scratch)) << inserted;
        EXPECT_TRUE(filter.MayHit(inserted + unrelated, true, scratch)) << inserted;
    }
    // A "-" in the query could face a gap of the candidate as a match.
    const TCandidateFilter dashed(query.substr(0, 1000) + "-" + query.substr(1000), 70, 90);
    EXPECT_TRUE(dashed.MayHit(unrelated, false, scratch));
    // Thresholds that admit no bound: nothing is rejected.
    for (const float percent : {0.0F, -5.0F, 40.0F, std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity()}) {
        const TCandidateFilter open(query, 70, percent);
        EXPECT_TRUE(open.MayHit(unrelated, false, scratch)) << percent;
    }
}
