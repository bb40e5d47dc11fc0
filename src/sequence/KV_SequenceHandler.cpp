/*
 * Fills three global lookup tables indexed by byte value and converts nucleotide strings through
 * them: letters to 4-bit codes, letters to complement letters, and 2-bit k-mer values to the
 * values of their reverse complements. InitializeLookUpTables fills the 4-bit, 2-bit and k-mer
 * tables, and it also runs during static initialization through gTablesFilled. The complement
 * table gComplement is built once from the header's paired letter strings.
 */
#include "sequence/KV_SequenceHandler.h"

#include <algorithm>

std::array<uint8_t, 256> CharToBit4ByteLookUp{};
std::array<uint8_t, 256> CharToBit2ByteLookUp{};
std::array<uint16_t, 65536> RevCompOfKmer{};

namespace {

constexpr uint8_t Bit4T = 1;
constexpr uint8_t Bit4G = 2;
constexpr uint8_t Bit4C = 4;
constexpr uint8_t Bit4A = 8;

void SetBothCases(std::array<uint8_t, 256>& aTable, char aUpper, uint8_t aCode)
{
    aTable[static_cast<uint8_t>(aUpper)] = aCode;
    // Adding 'a' - 'A' gives the lower-case letter, so both cases get the same code; aUpper must
    // be an upper-case letter.
    aTable[static_cast<uint8_t>(aUpper - 'A' + 'a')] = aCode;
}

// Built once for the reverse complement: the complement letter of every byte.
std::array<char, 256> ComplementTable()
{
    std::array<char, 256> table;
    // Bytes left unset, lower-case letters among them, complement to '-'.
    table.fill('-');
    for (std::size_t i = 0; i < ComplementaryNucleotide.size(); ++i) {
        table[static_cast<uint8_t>(ComplementaryNucleotide[i])] = NormalNucleotide[i];
    }
    return table;
}

const std::array<char, 256> gComplement = ComplementTable();

} // namespace

void InitializeLookUpTables()
{
    CharToBit4ByteLookUp.fill(0);
    const struct
    {
        char Letter;
        uint8_t Code;
    } bit4Codes[] = {
        {'T', Bit4T},
        {'U', Bit4T},
        {'G', Bit4G},
        {'K', Bit4G | Bit4T},
        {'C', Bit4C},
        {'Y', Bit4C | Bit4T},
        {'S', Bit4C | Bit4G},
        {'B', Bit4C | Bit4G | Bit4T},
        {'A', Bit4A},
        {'W', Bit4A | Bit4T},
        {'R', Bit4A | Bit4G},
        {'D', Bit4A | Bit4G | Bit4T},
        {'M', Bit4A | Bit4C},
        {'H', Bit4A | Bit4C | Bit4T},
        {'V', Bit4A | Bit4C | Bit4G},
        {'N', Bit4A | Bit4C | Bit4G | Bit4T},
    };
    for (const auto& entry : bit4Codes) {
        SetBothCases(CharToBit4ByteLookUp, entry.Letter, entry.Code);
    }

    // Only A, C and G are set, so T, U, N and every other byte give 0, the same code as T.
    CharToBit2ByteLookUp.fill(0);
    SetBothCases(CharToBit2ByteLookUp, 'A', 3);
    SetBothCases(CharToBit2ByteLookUp, 'C', 2);
    SetBothCases(CharToBit2ByteLookUp, 'G', 1);

    for (uint32_t kmer = 0; kmer < RevCompOfKmer.size(); ++kmer) {
        uint32_t revComp = 0;
        // Groups are read from the low end and shifted in at the low end, which reverses their
        // order, and 3 - code swaps A (3) with T (0) and C (2) with G (1). For AAAAAAAT, 0xFFFC,
        // the result is 0xC000, ATTTTTTT.
        for (int group = 0; group < 8; ++group) {
            const uint32_t code = (kmer >> (2 * group)) & 3;
            revComp = (revComp << 2) | (3 - code);
        }
        RevCompOfKmer[kmer] = static_cast<uint16_t>(revComp);
    }
}

std::string Bit8StringToBit4String(std::string_view Aseq)
{
    std::string result(Aseq.size(), '\0');
    std::transform(Aseq.begin(), Aseq.end(), result.begin(), [](char c) {
        return static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(c)]);
    });
    return result;
}

char Bit8CharToComplementaryBit8Char(char AChar)
{
    return gComplement[static_cast<uint8_t>(AChar)];
}

std::string Bit8StringToBit8RevCompString(std::string_view Aseq)
{
    std::string result(Aseq.size(), '\0');
    // Reading from rbegin reverses the string and complements it in one pass.
    std::transform(Aseq.rbegin(), Aseq.rend(), result.begin(),
                   [](char c) { return gComplement[static_cast<uint8_t>(c)]; });
    return result;
}

std::string BitAnyReverseString(std::string_view Aseq)
{
    return std::string(Aseq.rbegin(), Aseq.rend());
}

uint32_t BitAnyFastPosCh(char aCh, std::string_view S)
{
    const auto pos = S.find(aCh);
    return pos == std::string_view::npos ? 0 : static_cast<uint32_t>(pos + 1);
}

namespace {

// The tables are filled before main() as well, so that no caller can meet them empty; the
// host's explicit call at start-up then changes nothing.
const bool gTablesFilled = (InitializeLookUpTables(), true);

} // namespace
