#include "query/KV_DBQuery.h"

#include <algorithm>

namespace {

constexpr char GapChar = '-';

// Only a to z change.
char UpperCaseLetter(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperCaseLetters(std::string_view aText)
{
    std::string result(aText.size(), '\0');
    std::transform(aText.begin(), aText.end(), result.begin(), UpperCaseLetter);
    return result;
}

// The 4-bit codes of the database sequence, reverse complemented when asked. Characters
// without a complement come out as gaps (code 0) and later count as such.
void DatabaseSequenceToBit4(std::string_view aSequence2, bool aRevCompFlag, std::string& aOut)
{
    aOut.resize(aSequence2.size());
    if (aRevCompFlag) {
        std::transform(aSequence2.rbegin(), aSequence2.rend(), aOut.begin(), [](char c) {
            return static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(
                Bit8CharToComplementaryBit8Char(UpperCaseLetter(c)))]);
        });
    } else {
        std::transform(aSequence2.begin(), aSequence2.end(), aOut.begin(), [](char c) {
            return static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(c)]);
        });
    }
}

std::string UpperCaseDatabaseSequence(std::string_view aSequence2, bool aRevCompFlag)
{
    std::string upperCase = UpperCaseLetters(aSequence2);
    return aRevCompFlag ? Bit8StringToBit8RevCompString(upperCase) : upperCase;
}

// Written as "not at least" so that a not-a-number on either side rejects the pair.
bool ChainAccepted(float aSimilarity, float aMinMatchPercent, const TSequenceDiagonalArray& aChain)
{
    return static_cast<double>(aSimilarity) >= static_cast<double>(aMinMatchPercent) &&
           !aChain.empty();
}

// Inserts aCount gaps behind the first aKeep characters (all of them if there are fewer).
void InsertGaps(std::string& aText, int64_t aKeep, int64_t aCount)
{
    const auto keep = std::clamp<int64_t>(aKeep, 0, static_cast<int64_t>(aText.size()));
    aText.insert(static_cast<std::size_t>(keep), static_cast<std::size_t>(aCount), GapChar);
}

} // namespace

TAlignedSequences AlignAlongDiagonals(std::string_view aSequence1,
                                      std::string_view aSequence2,
                                      const TSequenceDiagonalArray& aDiagonals)
{
    TAlignedSequences result;
    result.AlignedSequence1 = aSequence1;
    result.AlignedSequence2 = aSequence2;
    if (aDiagonals.empty()) {
        return result;
    }
    // Every earlier insertion lies in front of the next diagonal, so the gaps inserted so far
    // shift its start by their count.
    int64_t gapCountSRCSeq = 0;
    int64_t gapCountDESTSeq = 0;
    for (std::size_t i = 0; i + 1 < aDiagonals.size(); ++i) {
        const TSequenceDiagonal& d = aDiagonals[i];
        const TSequenceDiagonal& next = aDiagonals[i + 1];
        const int64_t gaplen = (next.p1 - d.p1) - (next.p2 - d.p2);
        if (gaplen > 0) {
            InsertGaps(result.AlignedSequence2, next.p2 + gapCountDESTSeq - 1, gaplen);
            gapCountDESTSeq += gaplen;
        } else if (gaplen < 0) {
            InsertGaps(result.AlignedSequence1, next.p1 + gapCountSRCSeq - 1, -gaplen);
            gapCountSRCSeq += -gaplen;
        }
    }
    const int64_t delta = aDiagonals.front().p1 - aDiagonals.front().p2;
    if (delta > 0) {
        result.Offset1 = 0;
        result.Offset2 = static_cast<uint32_t>(delta);
    } else {
        result.Offset1 = static_cast<uint32_t>(-delta);
        result.Offset2 = 0;
    }
    return result;
}

bool TKVQuery::MakeAlignment(std::string_view aSequence1,
                             std::string_view aSequence2,
                             bool aRevCompFlag,
                             uint32_t aMinOverlap,
                             float aMinMatchPercent,
                             uint32_t aMatrixSize,
                             TAlignedSequences& AlignedSequences)
{
    // The 4-bit codes do not depend on case, so they come straight from the input; the
    // upper-cased texts are made only for an alignment that is kept.
    const std::string bit4Sequence1 = Bit8StringToBit4String(aSequence1);
    std::string bit4Sequence2;
    DatabaseSequenceToBit4(aSequence2, aRevCompFlag, bit4Sequence2);
    float obtainedPercentSimilarity = 0;
    const TSequenceDiagonalArray diags =
        Bit4DiagonalFinder(bit4Sequence1, bit4Sequence2, aMinOverlap, aMinMatchPercent,
                           static_cast<uint16_t>(aMatrixSize), obtainedPercentSimilarity);
    if (!ChainAccepted(obtainedPercentSimilarity, aMinMatchPercent, diags)) {
        return false;
    }
    AlignedSequences = AlignAlongDiagonals(
        UpperCaseLetters(aSequence1), UpperCaseDatabaseSequence(aSequence2, aRevCompFlag), diags);
    return true;
}

TQueryAligner::TQueryAligner(std::string_view aSequence1,
                             uint32_t aMinOverlap,
                             float aMinMatchPercent,
                             uint32_t aMatrixSize)
    : fUpperCase1(UpperCaseLetters(aSequence1))
    , fRevCompBit4()
    , fMinMatchPercent(aMinMatchPercent)
    , fFinder(Bit8StringToBit4String(aSequence1),
              aMinOverlap,
              aMinMatchPercent,
              static_cast<uint16_t>(aMatrixSize))
{
    for (std::size_t c = 0; c < fRevCompBit4.size(); ++c) {
        fRevCompBit4[c] = static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(
            Bit8CharToComplementaryBit8Char(UpperCaseLetter(static_cast<char>(c))))]);
    }
}

bool TQueryAligner::Align(std::string_view aSequence2,
                          bool aRevCompFlag,
                          TAlignedSequences& AlignedSequences,
                          TScratch& aScratch) const
{
    // As DatabaseSequenceToBit4, from a table for the reverse complement.
    std::string& bit4Sequence2 = aScratch.Bit4Sequence2;
    const std::size_t length = aSequence2.size();
    bit4Sequence2.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        bit4Sequence2[i] =
            aRevCompFlag
                ? fRevCompBit4[static_cast<uint8_t>(aSequence2[length - 1 - i])]
                : static_cast<char>(CharToBit4ByteLookUp[static_cast<uint8_t>(aSequence2[i])]);
    }
    float obtainedPercentSimilarity = 0;
    fFinder.Find(aScratch.Bit4Sequence2, aScratch.Diagonals, obtainedPercentSimilarity,
                 aScratch.Finder);
    if (!ChainAccepted(obtainedPercentSimilarity, fMinMatchPercent, aScratch.Diagonals)) {
        return false;
    }
    AlignedSequences = AlignAlongDiagonals(
        fUpperCase1, UpperCaseDatabaseSequence(aSequence2, aRevCompFlag), aScratch.Diagonals);
    return true;
}

void TKVQuery::GetIdentity(const TAlignedSequences& Alignment,
                           uint32_t& aMatches,
                           uint32_t& aMismatches,
                           uint32_t& aGapCount1,
                           uint32_t& aGapCount2,
                           float& aIdentity)
{
    aMatches = 0;
    aMismatches = 0;
    aGapCount1 = 0;
    aGapCount2 = 0;
    aIdentity = 0;
    const std::string& s1 = Alignment.AlignedSequence1;
    const std::string& s2 = Alignment.AlignedSequence2;
    const uint64_t offset1 = Alignment.Offset1;
    const uint64_t offset2 = Alignment.Offset2;
    const uint64_t startPos = std::max(offset1, offset2) + 1;
    const uint64_t endPos = std::min(offset1 + s1.size(), offset2 + s2.size());
    if (endPos < startPos) {
        return;
    }
    for (uint64_t c = startPos; c <= endPos; ++c) {
        const char char1 = s1[c - offset1 - 1];
        const char char2 = s2[c - offset2 - 1];
        if (char1 == char2) {
            ++aMatches;
        } else {
            ++aMismatches;
        }
        if (char1 == GapChar) {
            ++aGapCount1;
        }
        if (char2 == GapChar) {
            ++aGapCount2;
        }
    }
    aIdentity = static_cast<float>(100.0 * static_cast<double>(aMatches) /
                                   static_cast<double>(endPos - startPos + 1));
}
