/*
 * Carries out the builder's file input and output with POSIX calls. Small files are read with one
 * pread (FileStart, ReadSmallFile) and written by TOutputFile, which keeps its own position for
 * pwrite. TBlockWriter fills one of two TRawBuffers while a std::async task stores the other; it
 * tries O_DIRECT first, drops to the page cache when the file system refuses it, and writes the
 * unaligned tail in Finish. TRunReader reads a run file back in aligned chunks through one
 * TRawBuffer, with the same fallback. Reads and writes retry after EINTR, and failures become
 * TFileError with strerror's text.
 */
#include "index/KV_IndexFileIO.h"

#include "platform/KV_Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

std::string FileStart(const std::string& aFileName, std::size_t aCount)
{
    // One pread at offset 0 may return fewer than aCount bytes; a failed open or read gives an
    // empty string, just as an empty file does.
    std::string bytes(aCount, '\0');
    const int handle = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) {
        return {};
    }
    ssize_t got = 0;
    do {
        got = ::pread(handle, bytes.data(), aCount, 0);
    } while (got < 0 && errno == EINTR);
    ::close(handle);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

bool ReadSmallFile(const std::string& aFileName, std::size_t aLimit, std::string& aText)
{
    // One byte more than aLimit is asked for, so a larger file shows as text longer than aLimit (a
    // limit of 4096 and a 5000-byte file read 4097 bytes and fail). The size must also equal
    // st_size, which refuses a short read or a file that changed between read and stat. aText
    // keeps what was read even when false is returned.
    aText = FileStart(aFileName, aLimit + 1);
    struct stat info;
    return ::stat(aFileName.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           aText.size() <= aLimit && static_cast<int64_t>(aText.size()) == info.st_size;
}

std::string ErrorText(int aError)
{
    return std::strerror(aError);
}

namespace {

// Writes all aCount bytes at aPosition, retrying after interruptions; 0, or the error of the
// write that failed.
int TryWriteAll(int aHandle, const void* aBuffer, std::size_t aCount, int64_t aPosition)
{
    // Returns errno rather than throwing, so Store can retry through the cache after an EINVAL
    // under O_DIRECT.
    const auto* in = static_cast<const char*>(aBuffer);
    std::size_t done = 0;
    while (done < aCount) {
        const ssize_t put = ::pwrite(aHandle, in + done, aCount - done,
                                     static_cast<off_t>(aPosition + static_cast<int64_t>(done)));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

void WriteAll(int aHandle,
              const std::string& aFileName,
              const void* aBuffer,
              std::size_t aCount,
              int64_t aPosition)
{
    if (const int error = TryWriteAll(aHandle, aBuffer, aCount, aPosition); error != 0) {
        throw TFileError(aFileName + ": write error: " + ErrorText(error));
    }
}

// Turns direct transfers off for aHandle: the page cache takes any size and position.
void UseCache(int aHandle)
{
#ifdef O_DIRECT
    ::fcntl(aHandle, F_SETFL, ::fcntl(aHandle, F_GETFL) & ~O_DIRECT);
#endif
}

// Opens aFileName with aFlags, bypassing the page cache when the file system allows it.
int OpenDirect(const std::string& aFileName, int aFlags, bool& aDirect)
{
    // The first open asks for O_DIRECT; when it fails, a plain open follows, and aDirect tells
    // which one succeeded. Where O_DIRECT is not defined only the plain open runs.
    int handle = -1;
    aDirect = false;
#ifdef O_DIRECT
    do {
        handle = ::open(aFileName.c_str(), aFlags | O_DIRECT, 0666);
    } while (handle < 0 && errno == EINTR);
    aDirect = handle >= 0;
    // Other errors keep O_EXCL, so an existing file still makes the plain open fail with EEXIST.
    if (handle < 0 && errno == EINVAL) {
        // Refused for O_DIRECT after the file was created (tmpfs): it is ours already.
        aFlags &= ~O_EXCL;
    }
#endif
    // Retries only after EINTR; errno from the last open stays set for the caller's message.
    while (handle < 0) {
        handle = ::open(aFileName.c_str(), aFlags, 0666);
        if (handle < 0 && errno != EINTR) {
            break;
        }
    }
    return handle;
}

} // namespace

// O_TRUNC empties an existing file, whereas TBlockWriter requires that the file not exist.
TOutputFile::TOutputFile(const std::string& aFileName)
    : fFileName(aFileName)
{
    do {
        fHandle = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fHandle < 0 && errno == EINTR);
    if (fHandle < 0) {
        throw TFileError(aFileName + ": cannot create: " + ErrorText(errno));
    }
}

TOutputFile::~TOutputFile()
{
    if (fHandle >= 0) {
        ::close(fHandle);
    }
}

void TOutputFile::Write(const void* aBuffer, std::size_t aCount)
{
    WriteAll(fHandle, fFileName, aBuffer, aCount, fPosition);
    // The position advances only after a complete write; a throw leaves it at the start of the
    // failed write.
    fPosition += static_cast<int64_t>(aCount);
}

void TOutputFile::Close(bool aSync)
{
    // fHandle is cleared first, so the destructor does not close again after a throw here and a
    // second Close does nothing; a failing fsync still closes the handle before throwing.
    const int handle = fHandle;
    fHandle = -1;
    if (aSync && handle >= 0 && ::fsync(handle) != 0) {
        const int error = errno;
        ::close(handle);
        throw TFileError(fFileName + ": cannot sync to disk: " + ErrorText(error));
    }
    if (handle >= 0 && ::close(handle) != 0) {
        throw TFileError(fFileName + ": cannot close: " + ErrorText(errno));
    }
}

char* TRawBuffer::Reserve(std::size_t aSize)
{
    // Grows only: a smaller request reuses the mapping, and the old one is unmapped before the
    // larger one is made, so both never exist at once. The huge-page advice is a hint whose result
    // is ignored.
    if (aSize > fSize) {
        Release();
        const std::size_t size = std::max<std::size_t>(aSize, 1);
        void* data =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) {
            // A failed mapping is reported as std::bad_alloc, as a failed new would be.
            throw std::bad_alloc();
        }
#ifdef MADV_HUGEPAGE
        ::madvise(data, size, MADV_HUGEPAGE);
#endif
        fData = static_cast<char*>(data);
        fSize = size;
    }
    return fData;
}

void TRawBuffer::Release()
{
    if (fData) {
        ::munmap(fData, fSize);
        fData = nullptr;
        fSize = 0;
    }
}

TBlockWriter::TBlockWriter(const std::string& aFileName,
                           TRawBuffer (&aMemory)[2],
                           std::size_t aCapacity)
    : fFileName(aFileName)
    , fCapacity(aCapacity)
{
    bool direct = false;
    fHandle = OpenDirect(aFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, direct);
    if (fHandle < 0) {
        throw TFileError(aFileName + ": cannot create: " + ErrorText(errno));
    }
    fDirect = direct;
    // Each buffer gets DirectAlignment bytes beyond the capacity to hold the tail of up to 4095
    // bytes that Flush carries over.
    for (int i = 0; i < 2; ++i) {
        // The tail carried over from the other buffer comes first.
        fData[i] = aMemory[i].Reserve(fCapacity + DirectAlignment);
    }
}

TBlockWriter::~TBlockWriter()
{
    // The writer threads use fHandle and the buffers, so they are waited for before closing;
    // future::wait does not rethrow, so their errors are dropped here, whereas Finish uses get.
    for (auto& pending : fPending) {
        if (pending.valid()) {
            pending.wait();
        }
    }
    if (fHandle >= 0) {
        ::close(fHandle);
    }
}

char* TBlockWriter::Prepare(std::size_t aSize)
{
    // After Flush at most the carried tail (under DirectAlignment bytes with O_DIRECT, none
    // without) remains, so any aSize up to Capacity fits behind it.
    if (fFill + aSize > fCapacity + DirectAlignment) {
        Flush();
    }
    return fData[fCurrent] + fFill;
}

void TBlockWriter::Commit(std::size_t aSize)
{
    fFill += aSize;
    // Flushes at once, so each committed block is on its way in the background; bytes past the
    // last multiple of DirectAlignment wait in the other buffer.
    Flush();
}

void TBlockWriter::Write(const void* aData, std::size_t aCount)
{
    const auto* in = static_cast<const char*>(aData);
    while (aCount > 0) {
        // Copies in pieces up to the buffer's end at capacity plus DirectAlignment and flushes
        // when full; with capacity 8192 and fill 10,000 the first piece is 2,288 bytes.
        const std::size_t n = std::min(aCount, fCapacity + DirectAlignment - fFill);
        std::memcpy(fData[fCurrent] + fFill, in, n);
        fFill += n;
        in += n;
        aCount -= n;
        if (fFill == fCapacity + DirectAlignment) {
            Flush();
        }
    }
}

void TBlockWriter::Finish(bool aSync)
{
    // get on both futures waits for the writer threads and rethrows a writer thread's TFileError
    // here.
    Flush();
    for (auto& pending : fPending) {
        if (pending.valid()) {
            pending.get(); // rethrows the writer thread's error here
        }
    }
    // The remaining tail, shorter than DirectAlignment under O_DIRECT, is written through the
    // cache after O_DIRECT is turned off, since a direct write of it would not be aligned.
    if (fFill > 0) {
        UseCache(fHandle);
        WriteAll(fHandle, fFileName, fData[fCurrent], fFill, fFileOffset);
        fFileOffset += static_cast<int64_t>(fFill);
        fFill = 0;
    }
    if (aSync && ::fsync(fHandle) != 0) {
        throw TFileError(fFileName + ": cannot sync to disk: " + ErrorText(errno));
    }
    // fHandle is cleared before close, so the destructor does not close it a second time.
    const int handle = fHandle;
    fHandle = -1;
    if (::close(handle) != 0) {
        throw TFileError(fFileName + ": cannot close: " + ErrorText(errno));
    }
}

void TBlockWriter::Flush()
{
    // Under O_DIRECT only whole multiples of DirectAlignment leave: a fill of 10,000 sends 8,192
    // and carries 1,808 over to the other buffer. Without it everything goes and the tail is 0.
    const std::size_t aligned = fDirect ? fFill / DirectAlignment * DirectAlignment : fFill;
    if (aligned == 0) {
        return;
    }
    const int next = 1 - fCurrent;
    // The other buffer may still belong to a writer thread; waiting for it, and rethrowing its
    // error, before copying into it keeps two uses of one buffer apart.
    if (fPending[next].valid()) {
        fPending[next].get();
    }
    const std::size_t tail = fFill - aligned;
    std::memcpy(fData[next], fData[fCurrent] + aligned, tail);
    // The buffer pointer, the count and the offset are captured by value because fCurrent, fFill
    // and fFileOffset change before the task runs.
    fPending[fCurrent] =
        std::async(std::launch::async, [this, data = fData[fCurrent], aligned,
                                        offset = fFileOffset] { Store(data, aligned, offset); });
    fFileOffset += static_cast<int64_t>(aligned);
    fFill = tail;
    fCurrent = next;
}

// Runs on a writer thread; fDirect is atomic because Flush reads it on the caller's thread while a
// writer thread may clear it, after which later flushes send everything without aligning.
void TBlockWriter::Store(const char* aData, std::size_t aCount, int64_t aOffset)
{
    int error = TryWriteAll(fHandle, aData, aCount, aOffset);
    if (error == EINVAL && fDirect) {
        // Opened with O_DIRECT but the writes are refused: use the cache.
        UseCache(fHandle);
        fDirect = false;
        error = TryWriteAll(fHandle, aData, aCount, aOffset);
    }
    if (error != 0) {
        throw TFileError(fFileName + ": write error: " + ErrorText(error));
    }
}

// fSize rounds the buffer up to a multiple of DirectAlignment: 10,000 becomes 12,288, and 0
// becomes 4,096.
TRunReader::TRunReader(const std::string& aFileName, std::size_t aBufferSize)
    : fFileName(aFileName)
    , fSize((std::max<std::size_t>(aBufferSize, 1) + DirectAlignment - 1) / DirectAlignment *
            DirectAlignment)
{
    fHandle = OpenDirect(aFileName, O_RDONLY | O_CLOEXEC, fDirect);
    if (fHandle < 0) {
        throw TFileError(aFileName + ": cannot open: " + ErrorText(errno));
    }
    fBuffer.Reserve(fSize);
}

TRunReader::~TRunReader()
{
    ::close(fHandle);
}

void TRunReader::Read(void* aBuffer, std::size_t aCount)
{
    auto* out = static_cast<char*>(aBuffer);
    while (aCount > 0) {
        // Refills only when the buffer is empty, so one Read may span several refills.
        if (fBegin == fEnd) {
            Refill();
        }
        const std::size_t n = std::min(aCount, fEnd - fBegin);
        std::memcpy(out, fBuffer.Data() + fBegin, n);
        fBegin += n;
        out += n;
        aCount -= n;
    }
}

void TRunReader::Refill()
{
    for (;;) {
        // Each read asks for the whole buffer at fFileOffset, which advances by what was read; an
        // EINVAL under O_DIRECT switches the handle to the cache and retries, as Store does.
        const ssize_t got =
            ::pread(fHandle, fBuffer.Data(), fSize, static_cast<off_t>(fFileOffset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EINVAL && fDirect) {
            UseCache(fHandle);
            fDirect = false;
            continue;
        }
        if (got < 0) {
            throw TFileError(fFileName + ": read error: " + ErrorText(errno));
        }
        // Zero bytes at fFileOffset mean the file ended before Read had all it asked for.
        if (got == 0) {
            throw TFileError(fFileName + ": the temporary file ended early; was it changed?");
        }
        fBegin = 0;
        fEnd = static_cast<std::size_t>(got);
        fFileOffset += got;
        return;
    }
}
