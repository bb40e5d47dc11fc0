#include "query/KV_DBQuery.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>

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
            made += plainMade ? 1 : 0;
        }
    }
    EXPECT_GT(made, 150) << "too few pairs aligned to test anything";
}
