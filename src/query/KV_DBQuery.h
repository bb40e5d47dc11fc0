#pragma once

#include "platform/KV_Platform.h"
#include "platform/KV_Progress.h"
#include "query/KV_DBIndexReader.h"
#include "query/KV_QueryEntry.h"
#include "query/KV_SearchSettings.h"
#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequenceHandler.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One pairwise alignment: two gapped strings ("-" marks a gap) placed in a common frame of
// columns. Column c (from 1) holds character c - Offset1 of AlignedSequence1 and character
// c - Offset2 of AlignedSequence2 (1-based), where those exist; at least one offset is 0. Both
// strings hold their complete sequences, upper case.
struct TAlignedSequences
{
    std::string AlignedSequence1; // the query
    uint32_t Offset1 = 0;         // empty columns in front of AlignedSequence1
    std::string AlignedSequence2; // the database sequence, reverse complemented when asked
    uint32_t Offset2 = 0;         // empty columns in front of AlignedSequence2

    bool operator==(const TAlignedSequences&) const = default;
};

// Inserts gaps into aSequence1 and aSequence2 so that every diagonal of the chain aDiagonals
// (ascending in both sequences, positions 1-based) starts in the same column of both strings,
// and sets the offsets from the first diagonal. An empty chain leaves the strings as they are.
TAlignedSequences AlignAlongDiagonals(std::string_view aSequence1,
                                      std::string_view aSequence2,
                                      const TSequenceDiagonalArray& aDiagonals);

// The gaps that AlignAlongDiagonals inserts into sequences of aLength1 and aLength2 characters,
// and its offsets, without making the strings.
struct TAlignmentGaps
{
    TGapRuns Gaps1;
    uint32_t Offset1 = 0;
    TGapRuns Gaps2;
    uint32_t Offset2 = 0;
};
TAlignmentGaps
GapsAlongDiagonals(uint64_t aLength1, uint64_t aLength2, const TSequenceDiagonalArray& aDiagonals);

// MakeAlignment of one query against many database sequences, with the query's working forms
// made once (TQueryDiagonalFinder) and candidates that provably miss aMinMatchPercent given up
// early. Immutable after construction: any number of threads may call Align at once, each with
// its own scratch.
class TQueryAligner
{
public:
    TQueryAligner(std::string_view aSequence1,
                  uint32_t aMinOverlap,
                  float aMinMatchPercent,
                  uint32_t aMatrixSize);

    // Working memory of Align: one per thread, reused by every call.
    struct TScratch
    {
        std::string Bit4Sequence2;
        TSequenceDiagonalArray Diagonals;
        TDiagonalFinderScratch Finder;
    };

    // Exactly TKVQuery::MakeAlignment(aSequence1, aSequence2, aRevCompFlag, aMinOverlap,
    // aMinMatchPercent, aMatrixSize, AlignedSequences): true with the alignment, or false with
    // AlignedSequences untouched. Also false, soon after aStop asks for it, when aStop stops the
    // alignment.
    bool Align(std::string_view aSequence2,
               bool aRevCompFlag,
               TAlignedSequences& AlignedSequences,
               TScratch& aScratch,
               const TKernelStopCheck& aStop = {}) const;

    // The same alignment as a hit keeps it: sets the query (shared with every hit of this
    // aligner), the record and the gaps and offsets of aHit, and nothing else; false leaves aHit
    // untouched.
    bool Align(std::string_view aSequence2,
               bool aRevCompFlag,
               TQueryEntry& aHit,
               TScratch& aScratch,
               const TKernelStopCheck& aStop = {}) const;

private:
    // The upper-cased query, held once for every hit.
    std::shared_ptr<const std::string> fUpperCase1;
    // The 4-bit code of the complement of every character, upper-cased first.
    std::array<char, 256> fRevCompBit4;
    float fMinMatchPercent;
    TQueryDiagonalFinder fFinder;
};

// An exact pre-filter in front of TQueryAligner: it rejects a candidate only when no alignment of
// it with the query, whatever its shape, could pass the hit test of a search (at least
// aMinMatches matches and an identity of at least aMinMatchPercent, as GetIdentity counts them),
// so rejecting a candidate never changes a result. Candidates the argument does not cover (any
// character of the candidate other than A, C, G, T in either case) always pass, as do all
// candidates of a filter whose thresholds admit no useful bound. Immutable after construction:
// any number of threads may call MayHit at once, each with its own scratch.
class TCandidateFilter
{
public:
    // How MayHit finds the candidate's q-grams that the query holds: with the vector
    // instructions of the processor where it has them (AVX2), or one base at a time. Both find
    // the same q-grams, so they decide alike.
    enum class TScan
    {
        Fastest,
        Scalar
    };

    TCandidateFilter(std::string_view aSequence1,
                     uint32_t aMinMatches,
                     float aMinMatchPercent,
                     TScan aScan = TScan::Fastest);

    // Working memory of MayHit: one per thread, reused by every call.
    struct TScratch
    {
        std::vector<int32_t> Diagonals;
        std::vector<uint32_t> Starts;         // candidate position of each pair, as aligned
        std::vector<int32_t> SortedDiagonals; // the diagonals in ascending order
        std::vector<uint32_t> Held;      // end position and code of the q-grams the query holds
        std::vector<uint32_t> Buckets;   // pairs per bucket of diagonals, all 0 between calls
        std::vector<uint8_t> Codes;      // base codes of a block, for the vector scan
        std::vector<uint16_t> GramCodes; // q-gram codes of a block, for the vector scan
    };

    // False when aSequence2 (reverse complemented when aRevCompFlag) provably cannot be a hit.
    bool MayHit(std::string_view aSequence2, bool aRevCompFlag, TScratch& aScratch) const;

    // The q-gram length of the bound; 0 when the filter passes every candidate.
    uint32_t GramSize() const { return fGramSize; }
    // Whether MayHit scans with vector instructions.
    bool VectorScan() const { return fVectorScan; }

private:
    // The least number of q-gram matches that alignments with aMinErrors to aMaxErrors errors
    // (and any matches up to aMaxMatches) need; 0 or less when they need none.
    int64_t RequiredGrams(uint32_t aMinErrors, uint32_t aMaxErrors) const;
    // Appends the diagonal (candidate position minus query position) of every pair of equal
    // q-grams of aSequence2, reverse complemented when RevComp, and the query to
    // aScratch.Diagonals, and its candidate position to aScratch.Starts. False, with the diagonals
    // incomplete, when aSequence2 holds another character than A, C, G, T (either case) or the
    // pairs become more than aBudget.
    template <bool RevComp>
    bool CollectPairs(std::string_view aSequence2, std::size_t aBudget, TScratch& aScratch) const;
    // CollectPairs with the vector scan, in text order: the same pairs in another order.
    bool CollectPairsVector(std::string_view aSequence2,
                            bool aRevComp,
                            std::size_t aBudget,
                            TScratch& aScratch) const;
    // Appends the pairs of the aCount held q-grams at aHeld (end position, rank of the code
    // among the codes the query holds) to aScratch.Diagonals; false once they are more than
    // aBudget.
    bool AddPairs(const uint32_t* aHeld,
                  std::size_t aCount,
                  std::size_t aBudget,
                  TScratch& aScratch) const;

    bool fVectorScan = false;
    uint32_t fGramSize = 0;
    uint32_t fLength1 = 0;
    uint32_t fMinMatches = 0;
    double fErrorsPerMatch = 0;
    // Query positions (0-based) of the q-grams of the query, grouped by code in ascending order
    // of codes and positions; q-grams with other letters than A, C, G, T are left out. A bit
    // per code tells whether the query holds it; a code that it holds has the group
    // fPositions[fStart[r]] to fPositions[fStart[r + 1] - 1], where r is its rank among the held
    // codes: fRank (the held codes in front of each 64-bit word) plus the set bits in front of
    // it in its word. The tables stay small enough for the cache.
    std::vector<uint32_t> fStart;
    std::vector<uint32_t> fPositions;
    std::vector<uint64_t> fPresent;
    std::vector<uint32_t> fRank;
    // fMinMatchesOf[e]: the fewest matches an alignment allowed e errors has (see the .cpp).
    std::vector<uint32_t> fMinMatchesOf;
    // fLeastRequired[e]: the fewest pairs that a range of MayHit requires when e is the last error
    // count it judges.
    std::vector<int64_t> fLeastRequired;
};

// The k-mer evidence for one database sequence during the k-mer pass of a search. Only the tandem
// counts decide about candidates, so they are kept as running counts instead of the offset lists
// they are counted over: a pair of neighbouring offsets counts when they differ. Offsets start
// at 1, so a sequence without any occurrence has both last offsets 0. (The search keeps this in a
// compact form per database sequence; the full form holds what does not fit there.)
struct TMatchEntry
{
    uint32_t ForwardLastOffset = 0;  // the last forward offset appended, 0 while there is none
    uint32_t RevCompLastOffset = 0;  // likewise for the reverse-complement offsets
    uint32_t ForwardTandemCount = 0; // neighbouring forward offsets that differ
    uint32_t RevCompTandemCount = 0; // neighbouring reverse-complement offsets that differ
};

// The query engine: one search of a query sequence against a list of databases.
//
// Start runs on the calling thread; alignments run as tasks on the shared worker pool and hand
// accepted hits back through a queue that only the calling thread drains. Progress texts go to
// the callback on the calling thread, each behind the search's time stamp. Hits come out sorted
// by Matches (highest first), then database order, then sequence ID, so a search always gives
// the same list whatever the number of threads.
class TKVQuery
{
public:
    TKVQuery();
    ~TKVQuery();
    TKVQuery(const TKVQuery&) = delete;
    TKVQuery& operator=(const TKVQuery&) = delete;

    void OnProgress(TIndexProgressEventType aEvent) { fProgressEvent = std::move(aEvent); }
    // Which texts the progress callback gets: all (the default), or only those of the search's
    // phases, without the "Checking alignments, ID: " text of every candidate, which are then
    // not even made.
    enum class TProgressTexts
    {
        All,
        PhasesOnly
    };
    void WantProgressTexts(TProgressTexts aTexts) { fProgressTexts = aTexts; }
    // Appends a database; adding one twice searches it twice.
    void AddDatabase(const std::string& aDBFileName);

    // Searches aSequence in every database. aMinKmerHits is not consulted (a candidate needs
    // fitkmerCount neighbouring k-mer occurrences at differing offsets); aMinLCSlength is the
    // shortest main common run; a hit needs aMinMatches matching columns and an identity of at
    // least aMinMatchPercent. With aLocal, the thresholds apply to the best-scoring stretch of
    // each alignment (KV_LocalAlign.h), and the hits are local ones. Errors of the index, the
    // readers or an alignment task leave Start only after every task it started has ended. A
    // cancelled search returns what it has.
    TQueryResult Start(const std::string& aSequence,
                       uint32_t aMinKmerHits,
                       uint32_t aMinLCSlength,
                       uint32_t aMinMatches,
                       float aMinMatchPercent,
                       uint32_t aMatrixSize,
                       bool aLocal = false);

    // Start with the thresholds and internal parameters of aSettings.
    TQueryResult Start(const std::string& aSequence, const TSearchSettings& aSettings)
    {
        return Start(aSequence, aSettings.MinKmerHits, aSettings.MinLCSlength, aSettings.MinMatches,
                     aSettings.MinIdentity, aSettings.MatrixSize, aSettings.Local);
    }

    // Asks a running Start, from any thread, to stop starting work and return promptly.
    // The request reaches an index build that the search started, which then ends within a
    // fraction of a second and leaves no index behind.
    void Cancel() { fStop.RequestStop(); }
    bool Cancelled() const { return fStop.StopRequested(); }

    // Opens the index (building it when needed) and the records of one database.
    void SetSequenceDatabase(const std::string& aSequenceFileName);
    // Sends "[" + elapsed time + "] " + aString to the progress callback, if one is set, with
    // the counts of candidates aligned and found while aligning.
    void Report(const std::string& aString,
                TProgressStage aStage = TProgressStage::Note,
                uint64_t aAligned = 0,
                uint64_t aCandidates = 0);
    // Orders hits by Matches, highest first: negative when Item1 comes first.
    static int32_t QueryListSort(const TQueryEntry& Item1, const TQueryEntry& Item2);

    // Candidates need this many neighbouring k-mer occurrences at differing offsets.
    static constexpr uint32_t fitkmerCount = 2;
    static constexpr uint32_t kmerSize = 8;

    // Aligns the query aSequence1 against the database sequence aSequence2 (reverse
    // complemented first when aRevCompFlag is set): both are upper-cased (a to z only), the
    // diagonal chain of Bit4DiagonalFinder (main run of at least aMinOverlap positions, window
    // size aMatrixSize cut to 16 bits) is lined up by gaps. True when an alignment was made;
    // false when the chain is empty or its similarity below aMinMatchPercent (not-a-number
    // counts as below), and AlignedSequences is then left untouched. Uses no state of the
    // object, so any number of threads may call it at once. False, soon after aStop asks for
    // it, when aStop stops the alignment.
    static bool MakeAlignment(std::string_view aSequence1,
                              std::string_view aSequence2,
                              bool aRevCompFlag,
                              uint32_t aMinOverlap,
                              float aMinMatchPercent,
                              uint32_t aMatrixSize,
                              TAlignedSequences& AlignedSequences,
                              const TKernelStopCheck& aStop = {});

    // Counts over the columns where both strings of Alignment have a character: equal
    // characters are matches, all others mismatches (plain equality: N against A is a mismatch,
    // and a gap facing anything is one); a gap counts for the string that holds it.
    // aIdentity = 100 * aMatches / overlapping columns, gap columns included. All outputs are 0
    // when the strings do not overlap. aMatches + aMismatches is the number of overlapping
    // columns.
    static void GetIdentity(const TAlignedSequences& Alignment,
                            uint32_t& aMatches,
                            uint32_t& aMismatches,
                            uint32_t& aGapCount1,
                            uint32_t& aGapCount2,
                            float& aIdentity);
    // GetIdentity of the alignment of aHit.
    static void GetIdentity(const TQueryEntry& aHit,
                            uint32_t& aMatches,
                            uint32_t& aMismatches,
                            uint32_t& aGapCount1,
                            uint32_t& aGapCount2,
                            float& aIdentity);

private:
    struct TSearchContext;
    struct THit
    {
        TQueryEntry Entry;
        std::size_t DatabaseIndex = 0;
    };

    void SearchDatabase(TSearchContext& aContext, std::size_t aDatabaseIndex);
    // Moves the hits that tasks handed over into the hit list; only the thread running Start.
    void DrainHandOvers(TSearchContext& aContext);

    std::unique_ptr<TDBIndexReader> DBIndexReader;
    // Shared with the alignment tasks of its database, which read their records through it.
    std::shared_ptr<TRandomSequenceReader> RandomSequenceReader1;
    TIndexProgressEventType fProgressEvent;
    TProgressTexts fProgressTexts = TProgressTexts::All;
    TStopwatch StopWatch;
    // The time stamp of the last text: texts come many to a millisecond.
    std::chrono::milliseconds fStampTime{-1};
    std::string fStamp;
    std::vector<std::string> DatabaseFile;
    std::vector<THit> QueryResultList;
    TStopSource fStop;
};
