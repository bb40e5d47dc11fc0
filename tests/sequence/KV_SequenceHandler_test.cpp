/*
 * Checks the letter-code helpers against fixed tables. Letters go through the 4-bit, 2-bit and
 * reverse-complement conversions, and the results are compared with the expected codes. Upper and
 * lower case give the same 4-bit and 2-bit codes. The listed punctuation, control and high bytes
 * all give 0. Each ambiguity letter's 4-bit code is checked to be the OR of the codes of the bases
 * it stands for. The 8-base k-mer reverse-complement table is checked to be its own inverse.
 */
#include "sequence/KV_SequenceHandler.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Widens each byte to an int so a mismatch prints as numbers; where char is signed, a byte above
// 127 becomes negative.
std::vector<int> Codes(const std::string& aText)
{
    return std::vector<int>(aText.begin(), aText.end());
}

} // namespace

TEST(CodeTables, LettersConvertToFourBitAndTwoBitCodes)
{
    const struct
    {
        std::string Letters;
        std::vector<int> Bit4;
        std::vector<int> Bit2;
    } cases[] = {
        {"acgtn", {8, 4, 2, 1, 15}, {3, 2, 1, 0, 0}},
        {"ACGTN", {8, 4, 2, 1, 15}, {3, 2, 1, 0, 0}},
        {"Uu", {1, 1}, {0, 0}},
        {"-* 0\x01\xff", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {"KYSBWRDMHV", {3, 5, 6, 7, 9, 10, 11, 12, 13, 14}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"kysbwrdmhv", {3, 5, 6, 7, 9, 10, 11, 12, 13, 14}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Codes(Bit8StringToBit4String(c.Letters)), c.Bit4) << c.Letters;
        std::vector<int> bit2;
        for (char letter : c.Letters) {
            // The 2-bit form is only converted one letter at a time here, so the codes are
            // collected by hand.
            bit2.push_back(Bit8CharToBit2ByteIndexed(letter));
        }
        EXPECT_EQ(bit2, c.Bit2) << c.Letters;
    }
    EXPECT_EQ(Bit8StringToBit4String(""), "");
}

TEST(CodeTables, AmbiguityCodesAreTheUnionOfTheirBases)
{
    // Each IUPAC letter stands for a set of bases; its code must be the OR of theirs.
    const struct
    {
        char Letter;
        const char* Bases;
    } letters[] = {{'K', "GT"},  {'Y', "CT"}, {'S', "CG"},  {'B', "CGT"}, {'W', "AT"},  {'R', "AG"},
                   {'D', "AGT"}, {'M', "AC"}, {'H', "ACT"}, {'V', "ACG"}, {'N', "ACGT"}};
    for (const auto& l : letters) {
        int expected = 0;
        for (const char* base = l.Bases; *base; ++base) {
            // The cast keeps letters with the high bit set from giving a negative table index.
            expected |= CharToBit4ByteLookUp[static_cast<uint8_t>(*base)];
        }
        EXPECT_EQ(CharToBit4ByteLookUp[static_cast<uint8_t>(l.Letter)], expected) << l.Letter;
    }
}

TEST(CodeTables, ReverseComplementOfLetters)
{
    const struct
    {
        std::string Input;
        std::string Expected;
    } cases[] = {
        {"ACGTN", "NACGT"}, {"GATTACA", "TGTAATC"},       {"acgt", "----"}, {"ACGU", "-CGT"},
        {"", ""},           {"MRWSYKVHDB", "VHDBMRSWYK"},
    };
    // Per these cases, lower case and U come back as '-' from the reverse complement, although the
    // 4-bit conversion accepts them.
    for (const auto& c : cases) {
        EXPECT_EQ(Bit8StringToBit8RevCompString(c.Input), c.Expected) << c.Input;
    }
    const std::string pairs[][2] = {{"A", "T"}, {"C", "G"}, {"M", "K"}, {"R", "Y"}, {"V", "B"},
                                    {"H", "D"}, {"S", "S"}, {"W", "W"}, {"N", "N"}, {"-", "-"}};
    for (const auto& p : pairs) {
        EXPECT_EQ(Bit8CharToComplementaryBit8Char(p[0][0]), p[1][0]) << p[0];
    }
}

TEST(CodeTables, ReverseComplementCoversLongSequencesWhole)
{
    // The single C at the front must become a G at the back, and every other byte a T, so any part
    // of the 70,000 bytes left out would show.
    std::string sequence(70'000, 'A');
    sequence.front() = 'C';
    const std::string revComp = Bit8StringToBit8RevCompString(sequence);
    ASSERT_EQ(revComp.size(), sequence.size());
    EXPECT_EQ(revComp.back(), 'G');
    EXPECT_EQ(revComp.find_first_not_of('T'), revComp.size() - 1);
}

TEST(CodeTables, KmerReverseComplements)
{
    EXPECT_EQ(RevCompOfKmer[0xFFFE], 0x4000); // AAAAAAAC -> GTTTTTTT
    EXPECT_EQ(RevCompOfKmer[0x0000], 0xFFFF); // TTTTTTTT -> AAAAAAAA
    EXPECT_EQ(RevCompOfKmer[0xE4E4], 0xE4E4); // ACGTACGT is its own reverse complement
    // Reverse-complementing each of the 65,536 codes twice must return it; ASSERT stops at the
    // first mismatch instead of printing thousands.
    for (uint32_t k = 0; k < 65536; ++k) {
        ASSERT_EQ(RevCompOfKmer[RevCompOfKmer[k]], k) << k;
    }
}

TEST(CodeTables, ReverseAndFindWorkOnAnyBytes)
{
    EXPECT_EQ(BitAnyReverseString(std::string("\x01\x02\x0f", 3)), std::string("\x0f\x02\x01", 3));
    EXPECT_EQ(BitAnyReverseString(""), "");
    // The first G in "AGCG" is at index 1 and the result is 2, so positions count from 1 and 0
    // means not found.
    EXPECT_EQ(BitAnyFastPosCh('G', "AGCG"), 2u);
    EXPECT_EQ(BitAnyFastPosCh('T', "AGCG"), 0u);
    EXPECT_EQ(BitAnyFastPosCh('A', ""), 0u);
}
