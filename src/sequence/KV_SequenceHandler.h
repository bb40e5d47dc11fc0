#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Nucleotide code tables and conversions.
//
// Sequences are byte strings; every character is looked up by its byte value. Three alphabets:
// - letters of sequence files (IUPAC, upper or lower case);
// - the 4-bit code: one bit per base (T 1, G 2, C 4, A 8, U as T), ambiguity letters the OR of
//   their bases, 0 for anything that is not a nucleotide. Two codes match when their AND is not 0.
//   A "Bit4 string" holds one such code per byte, at the positions of the source letters;
// - the 2-bit code: A 3, C 2, G 1, everything else 0. A k-mer value is eight 2-bit codes in a
//   uint16, the first letter in the two most significant bits.

extern std::array<uint8_t, 256> CharToBit4ByteLookUp;
extern std::array<uint8_t, 256> CharToBit2ByteLookUp;
// The k-mer value of the reverse complement of every k-mer value.
extern std::array<uint16_t, 65536> RevCompOfKmer;

// The character at position i of one string is the complement of the one at position i of the
// other. Upper case only, no U.
inline constexpr std::string_view NormalNucleotide = "ACMGRSVTWYHKDBN";
inline constexpr std::string_view ComplementaryNucleotide = "TGKCYSBAWRDMHVN";

// Fills the three tables. Runs once at start-up before anything else; afterwards the tables are
// read-only and shared by all threads. Calling it again is harmless.
void InitializeLookUpTables();

inline uint8_t Bit8CharToBit2ByteIndexed(char AChar)
{
    return CharToBit2ByteLookUp[static_cast<uint8_t>(AChar)];
}

// The Bit4 string of Aseq: same length, each byte the 4-bit code of the letter at that position.
std::string Bit8StringToBit4String(std::string_view Aseq);

// The complement letter of AChar; "-" for anything without one (lower case, U, gaps, ...).
char Bit8CharToComplementaryBit8Char(char AChar);

// The reverse complement of Aseq, letter by letter through Bit8CharToComplementaryBit8Char.
// Callers upper-case the text first, since lower-case letters complement to "-".
std::string Bit8StringToBit8RevCompString(std::string_view Aseq);

// Aseq reversed; works on any bytes (letters or Bit4 codes).
std::string BitAnyReverseString(std::string_view Aseq);

// The 1-based position of the first aCh in S; 0 when there is none.
uint32_t BitAnyFastPosCh(char aCh, std::string_view S);
