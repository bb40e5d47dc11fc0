#pragma once

#include "index/KV_DBIndexer.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SampleType.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Random access to the k-mer index of one sequence database (layout in index/KV_IndexFormat.h):
// record positions by sequence ID and occurrence lists by k-mer value.
//
// Construction builds the index first when its file is missing, or when it is outdated
// (CheckIndexState; with the builder's progress texts, after "Creating index ..."), then reads the
// header and the 65,536-entry directory. It accepts only what the builder writes and rejects, with
// a TIndexError that names the file and says that deleting it makes the next search rebuild it:
// - a header that ReadIndexHeader rejects (index/KV_IndexFormat.h);
// - a directory past the end of the file;
// - a directory entry with count 0 and a position other than -1, or with a count whose block
//   does not start exactly where the previous one ends, or runs past the end of the file;
// - bytes after the last block.
// An index whose stored database name (without folder) is not the database's own raises a
// TIndexError naming both: two databases whose names differ only in their extension share one
// index file name, and the index of the one must never answer for the other.
//
// An index is outdated when it does not match its database's fingerprint (CheckIndexState); it is
// then rebuilt after the progress text "<index> is outdated: <why>; rebuilding it". A database
// named like its own index is refused (CheckIndexNameIsFree). Files left by killed builds are
// removed when no build is running (RemoveFilesOfKilledBuilds).
//
// The position table is checked at construction, and the record start of every position that a
// lookup returns: the first position must be 0, every other one larger than the one before and
// below the database's size, and start a line that begins with ">" or "@" (in the database's
// encoding: one byte per character, or UTF-16 after its byte-order mark; no such checks for a
// compressed database). Otherwise a TIndexError names the index file and says "index does not
// match its database; rebuild", with the details in parentheses.
//
// Lookups check what they read as well: a block whose count differs from its directory entry, or
// that names a sequence ID not below SequenceCount or an Offset of 0, raises a TIndexError.
// Lookups read at absolute positions and leave no shared file position behind.
class TDBIndexReader
{
public:
    // aStop ends a build that construction starts: construction then throws TStopRequested,
    // leaving no index behind.
    TDBIndexReader(const std::string& aSequenceFileName,
                   TIndexProgressEventType aOnProgress = {},
                   TStopToken aStop = {});
    ~TDBIndexReader();
    TDBIndexReader(const TDBIndexReader&) = delete;
    TDBIndexReader& operator=(const TDBIndexReader&) = delete;

    // The byte position in the database of the header line of sequence aID. Throws TIndexError
    // when aID is not below SequenceCount or the stored position is negative.
    int64_t GetFilePosition(uint32_t aID);
    // GetFilePosition of every ID of aIDs into the element of aPositions with the same index,
    // with the same checks and errors. IDs that ascend and lie close together share one read.
    // Without aCheckStarts, the record starts are left to the caller (CheckRecordStart below),
    // which reads the records anyway.
    void GetFilePositions(std::span<const uint32_t> aIDs,
                          std::span<int64_t> aPositions,
                          bool aCheckStarts = true);
    // The record-start check that GetFilePosition makes of aPosition, the position of sequence
    // aID, with the same error: from aBytes, the byte before aPosition and the byte at it as the
    // caller read them from the database, where they show a record start; otherwise from the
    // database.
    void CheckRecordStart(uint32_t aID, int64_t aPosition, const unsigned char aBytes[2]);

    // Fills the first aKmerCount entries of aEntry with the occurrences of akmerVal, in the order
    // the builder met them. aEntry grows to exactly aKmerCount when it is shorter and never
    // shrinks: entries beyond aKmerCount are stale. A value that does not occur gives 0 and leaves
    // aEntry untouched.
    void GetKmers(uint16_t akmerVal, uint32_t& aKmerCount, TIndexColArray& aEntry);
    // The number of occurrences of akmerVal, as the directory says.
    uint32_t KmerCount(uint16_t akmerVal) const { return NewFilePosOfIndex[akmerVal].count; }
    // The occurrences of akmerVal, with GetKmers' checks and errors, into the first KmerCount
    // entries of aInto, which must hold that many.
    void ReadKmers(uint16_t akmerVal, std::span<TIndexCol> aInto);

    const TIndexProgressEventType& OnProgress() const { return fProgressEvent; }
    void OnProgress(TIndexProgressEventType aEvent) { fProgressEvent = std::move(aEvent); }

    const std::vector<TFilePosEntry>& Directory() const { return NewFilePosOfIndex; }
    const std::string& IndexFileName() const { return fIndexFileName; }

    // From the header; constant after construction.
    uint16_t kmerSize = 0;
    uint32_t SequenceCount = 0;
    std::string DatabaseName; // as stored by the builder
    int64_t OffsetPart2 = 0;  // first sequence position, right after the header
    int64_t OffsetPart3 = 0;  // the directory: OffsetPart2 + 8 * SequenceCount

private:
    void Report(const std::string& aText);
    void ReadIndex();
    [[noreturn]] void Damaged(const std::string& aProblem) const;
    [[noreturn]] void Mismatch(const std::string& aProblem) const;
    void OpenDatabase(const std::string& aSequenceFileName);
    void CheckPositionTable();
    // Whether entries [aFirst, aLast) of the position table ascend, from the entry before aFirst
    // (0 at aFirst 0), and lie inside the database: the common case, checked without naming what
    // is wrong. aBuffer takes the entries read.
    bool PositionTableLooksRight(uint32_t aFirst, uint32_t aLast, std::vector<int64_t>& aBuffer);
    // Throws unless aPosition is 0 or the first character of a line that starts with ">" or "@".
    void CheckRecordStart(uint32_t aID, int64_t aPosition);
    // Whether the 2 characters at aBytes (in the database's encoding) are a line end and ">" or
    // "@".
    bool StartsRecord(const unsigned char* aBytes) const;

    std::string fIndexFileName;
    std::string fDatabaseName;
    // The database, for the checks of record starts; none when it is compressed or unreadable.
    std::unique_ptr<TFileStream> fDatabase;
    int64_t fDatabaseSize = -1; // -1: unknown
    int fCharacterBytes = 1;    // 2 for UTF-16 (byte-order mark FF FE or FE FF)
    bool fBigEndian = false;
    std::vector<TFilePosEntry> NewFilePosOfIndex;
    TIndexProgressEventType fProgressEvent;
    std::unique_ptr<TFileStream> IndexFileStream;
};
