#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// File services of the sequence readers, the writer and the index: raw byte streams with 64-bit
// positions, file sizes, text encodings, a fast line reader, and files that appear only when
// complete.

// The size in bytes that the file system reports for aFileName; -1 when there is no such file.
int64_t GetFileSize(const std::string& aFileName);

// True when aFileName names an existing file that is not a folder.
bool FileExists(const std::string& aFileName);

// aFileName with its last extension replaced by aExtension (which starts with "."); a name
// without extension gets aExtension appended. Dots in folder names are not extensions.
std::string ChangeFileExt(const std::string& aFileName, const std::string& aExtension);

// The file name without its folder.
std::string ExtractFileName(const std::string& aFileName);

// aFileName as an absolute, normalised path (unchanged when that cannot be found out).
std::string ExpandFileName(const std::string& aFileName);

// The folder of aFileName with a trailing "/", or "" for a bare name.
std::string ExtractFilePath(const std::string& aFileName);

// Appends the UTF-8 bytes of aCodePoint to aOut.
void AppendUtf8(std::string& aOut, char32_t aCodePoint);

// A file opened for raw byte access. Every failing operation throws TFileError naming the file.
class TFileStream
{
public:
    enum class TMode
    {
        Read,     // existing file, read only
        Create,   // new or emptied file, read and write
        ReadWrite // existing file, read and write
    };

    TFileStream(const std::string& aFileName, TMode aMode);
    ~TFileStream();
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // Reads up to aCount bytes at the current position; fewer only at the end of the file.
    std::size_t Read(void* aBuffer, std::size_t aCount);
    // Reads exactly aCount bytes or throws.
    void ReadExactly(void* aBuffer, std::size_t aCount);
    // Reads up to aCount bytes at aPosition without moving the current position.
    std::size_t ReadAt(int64_t aPosition, void* aBuffer, std::size_t aCount);
    void Write(const void* aBuffer, std::size_t aCount);
    void WriteAt(int64_t aPosition, const void* aBuffer, std::size_t aCount);

    void Seek(int64_t aPosition);
    int64_t Position() const { return fPosition; }
    int64_t Size() const;
    // Makes everything written so far durable on disk.
    void Sync();
    // Closes the file, reporting errors that a destructor would have to swallow.
    void Close();

    const std::string& FileName() const { return fFileName; }

private:
    [[noreturn]] void Fail(const char* aWhat) const;

    std::string fFileName;
    int fHandle = -1;
    int64_t fPosition = 0;
};

enum class TTextEncoding
{
    ASCII,
    UTF8,
    UTF16BE,
    UTF16LE
};

// Picks the encoding from the byte-order mark at the stream's current position: EF BB BF UTF-8,
// FE FF UTF-16 big-endian, FF FE UTF-16 little-endian, otherwise ASCII (one character per byte).
// Leaves the stream at the first byte after the mark and sets offset to that position (0, 2, 3).
TTextEncoding GetFileStreamEncoding(TFileStream& aFS, int32_t& offset);

// Where a line reader gets its bytes from.
class TByteSource
{
public:
    virtual ~TByteSource() = default;
    // Fills aBuffer with up to aCount bytes; 0 only at the end.
    virtual std::size_t Read(char* aBuffer, std::size_t aCount) = 0;
};

// The bytes of a file stream from a given position on.
class TStreamSource : public TByteSource
{
public:
    explicit TStreamSource(TFileStream& aStream)
        : fStream(aStream)
    {
    }
    std::size_t Read(char* aBuffer, std::size_t aCount) override;

private:
    TFileStream& fStream;
};

// UTF-16 text of another source, decoded to UTF-8. Unpaired surrogates become U+FFFD; an odd
// last byte is dropped.
class TUtf16Source : public TByteSource
{
public:
    TUtf16Source(TByteSource& aSource, bool aBigEndian);
    std::size_t Read(char* aBuffer, std::size_t aCount) override;
    // Forgets any half-decoded character: the stream is about to move.
    void Discard();

private:
    TByteSource& fSource;
    bool fBigEndian;
    std::vector<unsigned char> fRaw;
    std::string fDecoded;
    std::size_t fDecodedPos = 0;
    std::size_t fRawKept = 0; // bytes of an incomplete code unit or surrogate pair kept for later
};

// Reads lines through a large buffer. A line ends at LF, CRLF or a lone CR; the last line of a
// file needs no line end. Lines may hold any bytes, NUL included, and be of any length.
class TLineReader
{
public:
    explicit TLineReader(TByteSource& aSource, std::size_t aBufferSize = 1 << 20);

    // Forgets the buffer; the source continues at aPosition (the caller has moved it there).
    void Reset(int64_t aPosition);
    // Goes to aPosition when the buffer holds it (behind or ahead of the current position);
    // false, and nothing changed, when it does not.
    bool MoveTo(int64_t aPosition);

    // The next line without its line end; false at the end. aLine is valid until the next call.
    bool ReadLine(std::string_view& aLine);

    // Byte offset of the line returned last, counted from the position given to Reset.
    int64_t LineStart() const { return fLineStart; }
    // Offset of the first byte not yet consumed.
    int64_t Position() const { return fBufferStart + static_cast<int64_t>(fBegin); }
    // True when no byte is left.
    bool AtEnd();
    // Consumes line ends up to the next byte that starts a non-empty line.
    void SkipEmptyLines();
    // Consumes the rest of the current line and its line end without keeping it, so that a
    // line of any length costs no memory.
    void SkipLine();
    // The next byte without consuming it; false at the end.
    bool PeekByte(char& aByte)
    {
        if (fBegin < fEnd) {
            aByte = fBuffer[fBegin];
            return true;
        }
        return PeekByteAfterRefill(aByte);
    }

private:
    bool PeekByteAfterRefill(char& aByte);
    // Moves the unread bytes to the front and reads more; false when the source had nothing.
    bool Refill();
    // Finds the next LF and CR again where the cached positions lie behind fBegin.
    void RefreshLineEnds();
    // Index of the first aChar at or after aFrom in the buffer, fEnd when there is none.
    std::size_t FindFrom(std::size_t aFrom, char aChar) const;

    TByteSource& fSource;
    std::vector<char> fBuffer;
    std::size_t fBegin = 0;
    std::size_t fEnd = 0;
    // Positions of the next LF and CR at or after fBegin, or fEnd when the buffer holds none.
    // Cached so that files with one kind of line end are not scanned again for the other.
    std::size_t fNextLF = 0;
    std::size_t fNextCR = 0;
    bool fSourceDone = false;
    int64_t fBufferStart = 0;
    int64_t fLineStart = 0;
};

// A file that appears under its final name only when complete: everything is written to a
// temporary file beside it, and Commit renames that into place after syncing it to disk. A
// temporary file that was never committed is deleted. A replaced file's permissions are kept.
class TAtomicFile
{
public:
    explicit TAtomicFile(const std::string& aFileName);
    ~TAtomicFile();
    TAtomicFile(const TAtomicFile&) = delete;
    TAtomicFile& operator=(const TAtomicFile&) = delete;

    TFileStream& Stream() { return *fStream; }
    const std::string& TempFileName() const { return fTempFileName; }
    // Syncs the temporary file, renames it to the final name and syncs the folder.
    void Commit();
    // Deletes the temporary file; the final name is left as it was.
    void Discard();

private:
    std::string fFileName;
    std::string fTempFileName;
    std::unique_ptr<TFileStream> fStream;
    bool fDone = false;
};
