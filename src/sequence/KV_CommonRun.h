#pragma once

// The common-run search of Bit4GlobalGetLCS: probes of the shorter sequence looked up in the
// longer one and extended both ways. Internal to src/sequence.

#include "sequence/KV_KernelBasics.h"
#include "sequence/KV_SuffixLookup.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>
#include <vector>

namespace KVKernels {

// How much the chain walks of the common-run finders have cost on one text: the positions
// visited times the probe length (a bound on the bytes compared), and the bytes scanned
// directly. On repetitive texts (runs of one base, short tandem repeats) a chain holds most
// positions and every comparison runs far before it fails, so the walks grow with the square
// of the lengths; past the budget the finders answer from a suffix array instead, which gives
// the same first occurrences.
struct TProbeWork
{
    uint64_t Spent = 0;
    uint64_t Budget = 0;

    // A budget that pays for the suffix array of a text of aLength bytes several times over,
    // so that texts where the chains are cheap never build it.
    static uint64_t BudgetFor(std::size_t aLength) { return 32 * uint64_t{aLength} + 65536; }
    bool Exhausted() const { return Spent > Budget; }
};

// The 2-bit value (A 3, C 2, G 1, T 0 as in the k-mer values) of every single-base code; 4 for the
// other codes, 5 for bytes that are no code at all.
inline constexpr std::array<uint8_t, 256> TwoBitOfCode = [] {
    std::array<uint8_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = i < 16 ? 4 : 5;
    }
    table[1] = 0;
    table[2] = 1;
    table[4] = 2;
    table[8] = 3;
    return table;
}();

// The first occurrence of a probe in one text, for the many probes of one search in the same
// text. Every position whose next eight bytes are single-base codes (1, 2, 4, 8) is chained, in
// ascending order, under a hash of those eight codes; a probe that starts with eight such codes
// only visits the positions of its chain, where the eight bytes are compared as one word and
// the rest only where they are equal. A text position outside every chain holds some other byte
// among its next eight, so it cannot start such a probe. Positions followed by one to seven
// single-base codes form one more ascending chain, the tail chain, so that probes of five to
// seven such codes are answered from the chains too (FindShort). Shorter probes and probes with
// other bytes are searched directly; a probe holding a byte that the text lacks is not searched
// at all. Once the walks have cost more than their budget, every probe is
// looked up in a suffix array of the text, built then.
class TFirstOccurrenceFinder
{
public:
    static constexpr std::size_t KeyLength = 8;

    // Asks aPoll along the way, as building on a long text takes a while. aHead and aNext are the
    // finder's chain tables while it lives, kept by the caller so that the finders of many texts
    // in a row reuse the same memory.
    TFirstOccurrenceFinder(std::string_view aText,
                           std::vector<uint32_t>& aHead,
                           std::vector<uint32_t>& aNext,
                           TStopPoll& aPoll)
        : fText(aText)
        , fHead(aHead)
        , fNext(aNext)
    {
        fWork.Budget = TProbeWork::BudgetFor(aText.size());
        // About one bucket per position, so that a chain rarely holds a position of another key.
        fBucketBits = std::clamp<uint32_t>(static_cast<uint32_t>(std::bit_width(aText.size())),
                                           MinBucketBits, MaxBucketBits);
        fHead.assign(std::size_t{1} << fBucketBits, None);
        fNext.resize(aText.size());
        // Walking backwards: the codes of position i are its own before those of i + 1, and
        // every position goes to the front of its chain, so chains ascend.
        uint32_t key = 0;
        std::size_t codesAhead = 0; // single-base codes from i on, counted up to KeyLength
        for (std::size_t i = aText.size(); i-- > 0;) {
            if (i % TStopPoll::ScanBytesPerStep == 0) {
                aPoll.Step();
            }
            const auto byte = static_cast<uint8_t>(aText[i]);
            fPresent[byte] = true;
            const uint8_t code = TwoBitOfCode[byte];
            if (code > 3) {
                codesAhead = 0;
                continue;
            }
            key = (key >> 2) | (uint32_t{code} << (2 * KeyLength - 2));
            codesAhead = std::min(codesAhead + 1, KeyLength);
            uint32_t& head = codesAhead == KeyLength ? fHead[Bucket(key)] : fTailHead;
            fNext[i] = head;
            head = static_cast<uint32_t>(i);
        }
    }

    // 0-based position of the first occurrence of aProbe; npos when there is none or aProbe is
    // empty.
    std::size_t Find(std::string_view aProbe, TStopPoll& aPoll)
    {
        if (aProbe.empty() || aProbe.size() > fText.size()) {
            return std::string_view::npos;
        }
        for (const char c : aProbe) {
            if (!fPresent[static_cast<uint8_t>(c)]) {
                return std::string_view::npos;
            }
        }
        if (fLookup == nullptr && fWork.Exhausted() && TSuffixLookup::Supports(fText.size())) {
            aPoll.Step(fText.size() / TStopPoll::ScanBytesPerStep);
            fLookup = std::make_unique<TSuffixLookup>(fText, aPoll);
        }
        if (fLookup != nullptr) {
            aPoll.Step();
            return fLookup->Find(aProbe);
        }
        const std::size_t length = aProbe.size();
        const std::size_t keyLength = std::min(length, KeyLength);
        uint32_t key = 0;
        bool singleBases = true;
        for (std::size_t k = 0; singleBases && k < keyLength; ++k) {
            const uint8_t code = TwoBitOfCode[static_cast<uint8_t>(aProbe[k])];
            singleBases = code <= 3;
            key = key << 2 | code;
        }
        if (singleBases && length >= KeyLength) {
            return FindKeyed(aProbe, key, aPoll);
        }
        if (singleBases && length >= MinShortKeyLength) {
            return FindShort(aProbe, key, aPoll);
        }
        aPoll.Step(fText.size() / TStopPoll::ScanBytesPerStep);
        fWork.Spent += fText.size();
        const void* found = memmem(fText.data(), fText.size(), aProbe.data(), length);
        return found == nullptr
                   ? std::string_view::npos
                   : static_cast<std::size_t>(static_cast<const char*>(found) - fText.data());
    }

private:
    static constexpr uint32_t MinBucketBits = 10;
    static constexpr uint32_t MaxBucketBits = 16; // as many as keys
    static constexpr uint32_t None = UINT32_MAX;
    // Probes this short or longer, of single-base codes, go through the chains: one for each
    // way to fill their key up to eight codes, 4^(8 - 5) = 64 at most.
    static constexpr std::size_t MinShortKeyLength = 5;

    // A probe that starts with KeyLength single-base codes, aKey the 2-bit key of these: it can
    // only start at a position of its key's chain.
    std::size_t FindKeyed(std::string_view aProbe, uint32_t aKey, TStopPoll& aPoll)
    {
        uint64_t head;
        std::memcpy(&head, aProbe.data(), KeyLength);
        const std::size_t lastStart = fText.size() - aProbe.size();
        for (uint32_t i = fHead[Bucket(aKey)]; i != None && i <= lastStart; i = fNext[i]) {
            aPoll.Step();
            fWork.Spent += aProbe.size();
            uint64_t candidate;
            std::memcpy(&candidate, fText.data() + i, KeyLength);
            if (candidate == head &&
                std::memcmp(fText.data() + i + KeyLength, aProbe.data() + KeyLength,
                            aProbe.size() - KeyLength) == 0) {
                return i;
            }
        }
        return std::string_view::npos;
    }

    // A probe of fewer than KeyLength single-base codes, aKey their 2-bit key. A position where it
    // occurs starts with these codes, and then either KeyLength codes in all, so that it lies in
    // the chain of one of the keys that extend aKey, or fewer, so that it lies in the tail chain.
    // The first match in each of these ascending chains is the first occurrence among its
    // positions, so the least of them is the first occurrence in the text.
    std::size_t FindShort(std::string_view aProbe, uint32_t aKey, TStopPoll& aPoll)
    {
        const std::size_t length = aProbe.size();
        uint64_t probe = 0;
        std::memcpy(&probe, aProbe.data(), length);
        const uint64_t mask = (uint64_t{1} << (8 * length)) - 1;
        const auto freeBits = static_cast<uint32_t>(2 * (KeyLength - length));
        std::size_t first = std::string_view::npos;
        for (uint32_t fill = 0; fill < (1U << freeBits); ++fill) {
            for (uint32_t i = fHead[Bucket(aKey << freeBits | fill)]; i != None && i < first;
                 i = fNext[i]) {
                aPoll.Step();
                fWork.Spent += length;
                uint64_t candidate;
                std::memcpy(&candidate, fText.data() + i, KeyLength);
                if ((candidate & mask) == probe) {
                    first = i;
                    break;
                }
            }
        }
        for (uint32_t i = fTailHead; i != None && i < first; i = fNext[i]) {
            aPoll.Step();
            fWork.Spent += length;
            if (i + length <= fText.size() &&
                std::memcmp(fText.data() + i, aProbe.data(), length) == 0) {
                first = i;
                break;
            }
        }
        return first;
    }

    uint32_t Bucket(uint32_t aKey) const { return (aKey * 0x9E3779B1U) >> (32 - fBucketBits); }

    std::string_view fText;
    std::vector<uint32_t>& fHead;
    std::vector<uint32_t>& fNext;
    uint32_t fBucketBits = MinBucketBits;
    uint32_t fTailHead = None;        // positions followed by 1 to KeyLength - 1 single-base codes
    std::array<bool, 256> fPresent{}; // the bytes that occur in the text
    TProbeWork fWork;
    std::unique_ptr<TSuffixLookup> fLookup;
};

// The first occurrence of a probe in a query framed by EndOfSeq1, built once for all the
// probes of a whole search, so it may spend more on its tables than TFirstOccurrenceFinder.
// Probes of single-base codes (A, C, G, T: almost all of them) are looked up by the 2-bit key of
// their first 8 codes: up to 8 codes in tables of first occurrences, longer ones along the
// ascending chain of positions that start with the same 8 codes. Other probes are searched
// directly; a probe with a byte that is no code (a masked N, a frame) cannot occur, since the
// text holds nothing else apart from its frames. The suffix array of the text is built with the
// tables; a caller's probes go to it once their walks have spent the caller's budget.
class TQueryProbeFinder
{
public:
    static constexpr std::size_t KeyLength = 8;

    explicit TQueryProbeFinder(std::string_view aText)
        : fText(aText)
        , fFirst(TableOffset(KeyLength + 1), None)
        , fOccurs((TableOffset(KeyLength + 1) + 63) / 64)
        , fNext(aText.size(), None)
    {
        if (TSuffixLookup::Supports(aText.size())) {
            const TKernelStopCheck never;
            TStopPoll poll(never);
            fLookup = std::make_unique<const TSuffixLookup>(aText, poll);
        }
        for (std::size_t i = aText.size(); i-- > 0;) {
            uint32_t key = 0;
            for (std::size_t k = 0; k < KeyLength && i + k < aText.size(); ++k) {
                const uint8_t code = TwoBitOfCode[static_cast<uint8_t>(aText[i + k])];
                if (code > 3) {
                    break;
                }
                key = key << 2 | code;
                const std::size_t entry = TableOffset(k + 1) + key;
                fOccurs[entry / 64] |= uint64_t{1} << (entry % 64);
                uint32_t& first = fFirst[entry];
                if (k + 1 == KeyLength) {
                    fNext[i] = first;
                }
                first = static_cast<uint32_t>(i);
            }
        }
    }

    // 0-based position of the first occurrence of aProbe; npos when there is none. aNoZero is
    // set when aProbe is known to hold no 0. aWork is the caller's account: one per candidate.
    std::size_t
    Find(std::string_view aProbe, bool& aNoZero, TProbeWork& aWork, TStopPoll& aPoll) const
    {
        const std::size_t length = aProbe.size();
        if (length == 0 || length > fText.size()) {
            return std::string_view::npos;
        }
        const std::size_t keyLength = std::min(length, KeyLength);
        uint32_t key = 0;
        for (std::size_t k = 0; k < keyLength; ++k) {
            const uint8_t code = TwoBitOfCode[static_cast<uint8_t>(aProbe[k])];
            if (code > 3) {
                if (code > 4) {
                    return std::string_view::npos;
                }
                if (fLookup != nullptr && aWork.Exhausted()) {
                    aPoll.Step();
                    return fLookup->Find(aProbe);
                }
                aPoll.Step(fText.size() / TStopPoll::ScanBytesPerStep);
                aWork.Spent += fText.size();
                return fText.find(aProbe);
            }
            key = key << 2 | code;
        }
        aNoZero = length <= KeyLength;
        const std::size_t entry = TableOffset(keyLength) + key;
        if ((fOccurs[entry / 64] >> (entry % 64) & 1) == 0) {
            return std::string_view::npos;
        }
        uint32_t i = fFirst[entry];
        if (length <= KeyLength) {
            return i == None ? std::string_view::npos : i;
        }
        if (fLookup != nullptr && aWork.Exhausted()) {
            aPoll.Step();
            return fLookup->Find(aProbe);
        }
        const std::size_t lastStart = fText.size() - length;
        for (; i != None && i <= lastStart; i = fNext[i]) {
            aPoll.Step();
            aWork.Spent += length;
            if (std::memcmp(fText.data() + i + KeyLength, aProbe.data() + KeyLength,
                            length - KeyLength) == 0) {
                return i;
            }
        }
        return std::string_view::npos;
    }

private:
    static constexpr uint32_t None = UINT32_MAX;

    // Start of the table of probes of aLength codes: 4 + 16 + ... entries before it.
    static constexpr std::size_t TableOffset(std::size_t aLength)
    {
        return ((std::size_t{1} << (2 * aLength)) - 4) / 3;
    }

    std::string_view fText;
    std::vector<uint32_t> fFirst; // first occurrences by length and 2-bit key
    // A bit for every entry of fFirst that is not None: most probes of unrelated candidates
    // occur nowhere in the query, and this answers them from 11 KB instead of 350.
    std::vector<uint64_t> fOccurs;
    std::vector<uint32_t> fNext;                  // next position that starts with the same 8 codes
    std::unique_ptr<const TSuffixLookup> fLookup; // none for texts it does not support
};

// The common run of Bit4GlobalGetLCS, found in its framed working copies: longerSeq with the
// finder built on it, shorterSeq with N already masked as asked. Positions are 1-based in the
// framed strings; Pos1 is 0 when no run was found.
struct TFramedRun
{
    int64_t Pos1 = 0; // in the longer sequence
    int64_t Pos2 = 0; // in the shorter sequence
    uint32_t Length = 0;
};

// aFind(aProbe, aNoZero) gives the 0-based position of the first occurrence of aProbe (a
// non-empty part of shorterSeq) in longerSeq, npos when there is none, and may set aNoZero when it
// knows that aProbe holds no 0.
template <typename TFind>
TFramedRun FramedCommonRun(std::string_view longerSeq,
                           std::string_view shorterSeq,
                           TFind aFind,
                           TStopPoll& aPoll)
{
    const auto shorterLen = static_cast<int64_t>(shorterSeq.size());
    uint32_t best = 1;
    uint32_t stepSize = 1;
    uint32_t patternLength = 1;
    int64_t bestPos1 = 0;
    int64_t bestPos2 = 0;
    int64_t posInShorterSeq = 2;
    struct
    {
        bool Reusable = false;
        int64_t Diagonal = 0; // position in the longer minus position in the shorter sequence
        int64_t Start = 0;    // first and last position in the shorter sequence
        int64_t End = 0;
    } lastRun;
    do {
        aPoll.Step();
        // The probe: fewer characters at the end of the string, none beyond it.
        const std::string_view textToFind =
            posInShorterSeq <= shorterLen
                ? shorterSeq.substr(static_cast<std::size_t>(posInShorterSeq - 1), patternLength)
                : std::string_view();
        int64_t posInLongerSeq = 0;
        bool noZero = false;
        const std::size_t found =
            textToFind.empty() ? std::string_view::npos : aFind(textToFind, noZero);
        if (found != std::string_view::npos) {
            posInLongerSeq = static_cast<int64_t>(found) + 1;
        }
        if (posInLongerSeq > 0) {
            int64_t l = patternLength;
            const int64_t diagonal = posInLongerSeq - posInShorterSeq;
            if (lastRun.Reusable && diagonal == lastRun.Diagonal &&
                posInShorterSeq >= lastRun.Start &&
                posInShorterSeq + patternLength - 1 <= lastRun.End) {
                // A probe inside the run found last, on its diagonal: every position of that
                // run matches and the positions around it do not, so the extensions would end
                // exactly where they ended then.
                posInShorterSeq = lastRun.Start;
                posInLongerSeq = lastRun.Start + diagonal;
                l = lastRun.End - lastRun.Start + 1;
            } else {
                // The seed was found by equality; a 0 in it faces a 0, which is no match, so a
                // later probe inside this run could not extend across it.
                const bool seedMatches =
                    noZero || std::memchr(textToFind.data(), 0, textToFind.size()) == nullptr;
                l += static_cast<int64_t>(
                    RunLength(longerSeq, static_cast<std::size_t>(posInLongerSeq + l - 1),
                              shorterSeq, static_cast<std::size_t>(posInShorterSeq + l - 1)));
                const auto back = static_cast<int64_t>(
                    RunLengthBackwards(longerSeq, static_cast<std::size_t>(posInLongerSeq - 1),
                                       shorterSeq, static_cast<std::size_t>(posInShorterSeq - 1)));
                posInLongerSeq -= back;
                posInShorterSeq -= back;
                l += back;
                lastRun = {seedMatches && textToFind.size() == patternLength, diagonal,
                           posInShorterSeq, posInShorterSeq + l - 1};
            }
            if (l >= best) {
                best = static_cast<uint32_t>(l);
                bestPos1 = posInLongerSeq;
                bestPos2 = posInShorterSeq;
            }
            ++patternLength;
            stepSize = (2 * patternLength) / 3;
        }
        posInShorterSeq += stepSize;
    } while (posInShorterSeq <= shorterLen - best + stepSize);

    TFramedRun run;
    if (bestPos1 > 0) {
        run = {bestPos1, bestPos2, best};
    }
    return run;
}

// Longest sequence whose framed positions still fit in 32 bits.
inline constexpr std::size_t MaxLCSLength = UINT32_MAX - 2;

// Bit4GlobalGetLCS, asking aPoll along the way.
void GlobalGetLCS(std::string_view Seq1,
                  std::string_view Seq2,
                  uint32_t& Pos1,
                  uint32_t& Pos2,
                  uint32_t& MaxOverlapLength,
                  bool LeftToRight,
                  bool AllowNsInLCS,
                  TStopPoll& aPoll);

// The framed shorter sequence of the common-run search, N (15) masked unless allowed.
void FrameShorter(std::string& aOut, std::string_view aSeq, bool aReverse, bool AllowNsInLCS);

// The framed longer sequence of the common-run search.
void FrameLonger(std::string& aOut, std::string_view aSeq, bool aReverse);

} // namespace KVKernels
