#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>

// The file input and output of the index builder: small files read whole, small files written
// front to back, and the large ones (run files, the index) written from two page-aligned buffers
// in turn and read back through one, bypassing the page cache where the file system allows it.
// Errors are TFileError naming the file and the cause.

// The first bytes of aFileName, up to aCount; empty when it cannot be read. Never blocks on a
// FIFO.
std::string FileStart(const std::string& aFileName, std::size_t aCount);

// The whole of a small file; false when it is missing, larger than aLimit or unreadable.
bool ReadSmallFile(const std::string& aFileName, std::size_t aLimit, std::string& aText);

// strerror(aError).
std::string ErrorText(int aError);

// Direct transfers start at multiples of this and cover whole multiples of it.
inline constexpr std::size_t DirectAlignment = 4096;

// A small file written front to back through the page cache.
class TOutputFile
{
public:
    explicit TOutputFile(const std::string& aFileName);
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    void Write(const void* aBuffer, std::size_t aCount);
    void Close(bool aSync = false);

private:
    std::string fFileName;
    int fHandle = -1;
    int64_t fPosition = 0;
};

// A buffer of bytes that are not initialised: pages are only taken when they are written. The
// occurrences are scattered over it along 65,536 cursors at once, so it asks for huge pages,
// which spare most of the address translation misses. Page aligned, as direct transfers need.
class TRawBuffer
{
public:
    TRawBuffer() = default;
    ~TRawBuffer() { Release(); }
    TRawBuffer(const TRawBuffer&) = delete;
    TRawBuffer& operator=(const TRawBuffer&) = delete;

    // At least aSize bytes; the previous contents are lost when it grows.
    char* Reserve(std::size_t aSize);
    void Release();
    char* Data() const { return fData; }

private:
    char* fData = nullptr;
    std::size_t fSize = 0;
};

// Writes a file front to back from the builder's two buffers: while a writer thread stores the
// one, the caller fills the other. Where the file system allows it the bytes bypass the page
// cache (O_DIRECT): they go from the buffer to the disk without a copy, and the writes start and
// end at multiples of DirectAlignment except for the last few bytes, which go through the cache.
// The file is created and must not exist.
class TBlockWriter
{
public:
    TBlockWriter(const std::string& aFileName, TRawBuffer (&aMemory)[2], std::size_t aCapacity);
    ~TBlockWriter();
    TBlockWriter(const TBlockWriter&) = delete;
    TBlockWriter& operator=(const TBlockWriter&) = delete;

    // The largest aSize that Prepare takes.
    std::size_t Capacity() const { return fCapacity; }
    // Bytes handed over so far.
    int64_t Position() const { return fFileOffset + static_cast<int64_t>(fFill); }

    // Room for the next aSize bytes of the file (at most Capacity), to be filled and committed.
    char* Prepare(std::size_t aSize);
    // The aSize bytes at the last Prepare are complete: they are stored in the background.
    void Commit(std::size_t aSize);
    void Write(const void* aData, std::size_t aCount);
    // Stores the rest, syncs the file to disk when asked to, and closes it.
    void Finish(bool aSync);

private:
    // Hands the aligned part of the current buffer to a writer thread and carries the rest over
    // to the other buffer.
    void Flush();
    void Store(const char* aData, std::size_t aCount, int64_t aOffset);

    std::string fFileName;
    std::size_t fCapacity;
    int fHandle = -1;
    std::atomic<bool> fDirect = false;
    char* fData[2] = {nullptr, nullptr};
    std::future<void> fPending[2];
    int fCurrent = 0;
    std::size_t fFill = 0;   // bytes in the current buffer
    int64_t fFileOffset = 0; // where the current buffer's first byte goes
};

// A run file read front to back, bypassing the page cache where the file system allows it.
class TRunReader
{
public:
    TRunReader(const std::string& aFileName, std::size_t aBufferSize);
    ~TRunReader();
    TRunReader(const TRunReader&) = delete;
    TRunReader& operator=(const TRunReader&) = delete;

    // Reads exactly aCount bytes; throws TFileError when the file ends first.
    void Read(void* aBuffer, std::size_t aCount);

private:
    void Refill();

    std::string fFileName;
    std::size_t fSize;
    int fHandle = -1;
    bool fDirect = false;
    TRawBuffer fBuffer;
    std::size_t fBegin = 0;
    std::size_t fEnd = 0;
    int64_t fFileOffset = 0;
};
