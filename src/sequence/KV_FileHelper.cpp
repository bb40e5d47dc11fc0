/*
 * Wraps POSIX file access for the sequence code: path-string helpers, a descriptor-based
 * TFileStream that keeps its own position and reads and writes through pread and pwrite,
 * byte-order-mark detection, and byte sources that can be stacked. TUtf16Source decodes UTF-16
 * from another TByteSource into UTF-8. TLineReader splits any TByteSource into lines ending in LF,
 * CR or CRLF. TAtomicFile writes through a TFileStream to a temporary file and renames it over the
 * target only on Commit.
 */
#include "sequence/KV_FileHelper.h"

#include "platform/KV_Platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

// Returns -1 for an empty name or when stat fails; a folder is not rejected here, unlike
// FileExists.
int64_t GetFileSize(const std::string& aFileName)
{
    struct stat info;
    if (aFileName.empty() || ::stat(aFileName.c_str(), &info) != 0) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

bool FileExists(const std::string& aFileName)
{
    struct stat info;
    return !aFileName.empty() && ::stat(aFileName.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Only a dot after the last slash starts an extension, and aExtension brings its own dot: "a/b.fa"
// gives "a/b.txt", while "x.d/b" gives "x.d/b.txt".
std::string ChangeFileExt(const std::string& aFileName, const std::string& aExtension)
{
    const auto slash = aFileName.find_last_of('/');
    const auto dot = aFileName.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return aFileName + aExtension;
    }
    return aFileName.substr(0, dot) + aExtension;
}

std::string ExtractFileName(const std::string& aFileName)
{
    const auto slash = aFileName.find_last_of('/');
    return slash == std::string::npos ? aFileName : aFileName.substr(slash + 1);
}

// On any filesystem error the name comes back unchanged; lexically_normal drops "." and ".."
// segments without looking at the disk.
std::string ExpandFileName(const std::string& aFileName)
{
    std::error_code error;
    const auto absolute = std::filesystem::absolute(aFileName, error);
    return error ? aFileName : absolute.lexically_normal().string();
}

// The result keeps the trailing slash and is empty when the name has no slash.
std::string ExtractFilePath(const std::string& aFileName)
{
    const auto slash = aFileName.find_last_of('/');
    return slash == std::string::npos ? std::string() : aFileName.substr(0, slash + 1);
}

// Encodes in 1 to 4 bytes by range; for example 0xE9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& aOut, char32_t aCodePoint)
{
    if (aCodePoint < 0x80) {
        aOut += static_cast<char>(aCodePoint);
    } else if (aCodePoint < 0x800) {
        aOut += static_cast<char>(0xC0 | (aCodePoint >> 6));
        aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
    } else if (aCodePoint < 0x10000) {
        aOut += static_cast<char>(0xE0 | (aCodePoint >> 12));
        aOut += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
        aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
    } else {
        aOut += static_cast<char>(0xF0 | (aCodePoint >> 18));
        aOut += static_cast<char>(0x80 | ((aCodePoint >> 12) & 0x3F));
        aOut += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
        aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
    }
}

// ---- TFileStream

TFileStream::TFileStream(const std::string& aFileName, TMode aMode)
    : fFileName(aFileName)
{
    // O_CLOEXEC keeps the descriptor out of programs started by exec; Create truncates an existing
    // file, and 0666 is further reduced by the umask.
    int flags = O_CLOEXEC;
    switch (aMode) {
    case TMode::Read:
        flags |= O_RDONLY;
        break;
    case TMode::Create:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    case TMode::ReadWrite:
        flags |= O_RDWR;
        break;
    }
    // A signal can interrupt open, so the call is retried while errno is EINTR.
    do {
        fHandle = ::open(aFileName.c_str(), flags, 0666);
    } while (fHandle < 0 && errno == EINTR);
    if (fHandle < 0) {
        Fail("cannot open");
    }
    struct stat info;
    // Opening a folder read-only can succeed, so fstat rejects it here; the handle is closed
    // before the throw because a destructor does not run for an object whose constructor threw.
    if (::fstat(fHandle, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fHandle);
        fHandle = -1;
        throw TFileError(aFileName + ": cannot open: it is a folder");
    }
}

TFileStream::~TFileStream()
{
    if (fHandle >= 0) {
        ::close(fHandle);
    }
}

// Fail reads errno, so it must be called straight after the failing system call.
void TFileStream::Fail(const char* aWhat) const
{
    throw TFileError(fFileName + ": " + aWhat + ": " + std::strerror(errno));
}

std::size_t TFileStream::Read(void* aBuffer, std::size_t aCount)
{
    // The position moves by the bytes actually read, which falls short of aCount only at end of
    // file.
    const std::size_t got = ReadAt(fPosition, aBuffer, aCount);
    fPosition += static_cast<int64_t>(got);
    return got;
}

void TFileStream::ReadExactly(void* aBuffer, std::size_t aCount)
{
    const int64_t at = fPosition;
    // A short read still advances the position before the throw; the message reports the offset
    // where the read began.
    if (Read(aBuffer, aCount) != aCount) {
        throw TFileError(fFileName + ": unexpected end of file reading " + std::to_string(aCount) +
                         " bytes at offset " + std::to_string(at));
    }
}

// Leaves fPosition untouched; loops until aCount bytes arrive or pread returns 0 at end of file,
// retrying on EINTR.
std::size_t TFileStream::ReadAt(int64_t aPosition, void* aBuffer, std::size_t aCount)
{
    auto* out = static_cast<char*>(aBuffer);
    std::size_t done = 0;
    while (done < aCount) {
        const ssize_t got = ::pread(fHandle, out + done, aCount - done,
                                    static_cast<off_t>(aPosition + static_cast<int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("read error");
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void TFileStream::Write(const void* aBuffer, std::size_t aCount)
{
    WriteAt(fPosition, aBuffer, aCount);
    fPosition += static_cast<int64_t>(aCount);
}

void TFileStream::WriteAt(int64_t aPosition, const void* aBuffer, std::size_t aCount)
{
    const auto* in = static_cast<const char*>(aBuffer);
    std::size_t done = 0;
    while (done < aCount) {
        // pwrite may write less than asked, so the loop continues from where the last write
        // stopped.
        const ssize_t put = ::pwrite(fHandle, in + done, aCount - done,
                                     static_cast<off_t>(aPosition + static_cast<int64_t>(done)));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("write error");
        }
        done += static_cast<std::size_t>(put);
    }
}

// Only sets the position; an offset past the end is allowed, and reads there return 0.
void TFileStream::Seek(int64_t aPosition)
{
    if (aPosition < 0) {
        throw TFileError(fFileName + ": cannot seek to negative offset " +
                         std::to_string(aPosition));
    }
    fPosition = aPosition;
}

int64_t TFileStream::Size() const
{
    struct stat info;
    if (::fstat(fHandle, &info) != 0) {
        Fail("cannot read file size");
    }
    return static_cast<int64_t>(info.st_size);
}

void TFileStream::Sync()
{
    if (::fsync(fHandle) != 0) {
        Fail("cannot sync to disk");
    }
}

void TFileStream::Close()
{
    if (fHandle >= 0) {
        // fHandle is cleared before close, so the destructor never closes the descriptor a second
        // time, even when close fails and Fail throws.
        const int handle = fHandle;
        fHandle = -1;
        if (::close(handle) != 0) {
            Fail("cannot close");
        }
    }
}

// ---- encodings

TTextEncoding GetFileStreamEncoding(TFileStream& aFS, int32_t& offset)
{
    // Reads up to three bytes; a shorter file leaves the rest zero, so no mark matches. Without a
    // mark the result is ASCII. The stream is then left at absolute offset 0, 2 or 3, which is
    // also reported in offset.
    unsigned char mark[3] = {0, 0, 0};
    aFS.Read(mark, sizeof mark);
    TTextEncoding encoding = TTextEncoding::ASCII;
    int32_t markLength = 0;
    if (mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) {
        encoding = TTextEncoding::UTF8;
        markLength = 3;
    } else if (mark[0] == 0xFE && mark[1] == 0xFF) {
        encoding = TTextEncoding::UTF16BE;
        markLength = 2;
    } else if (mark[0] == 0xFF && mark[1] == 0xFE) {
        encoding = TTextEncoding::UTF16LE;
        markLength = 2;
    }
    aFS.Seek(markLength);
    offset = static_cast<int32_t>(aFS.Position());
    return encoding;
}

std::size_t TStreamSource::Read(char* aBuffer, std::size_t aCount)
{
    return fStream.Read(aBuffer, aCount);
}

// fRaw holds undecoded input; unitAt builds each 16-bit unit from two of its entries in the chosen
// byte order.
TUtf16Source::TUtf16Source(TByteSource& aSource, bool aBigEndian)
    : fSource(aSource)
    , fBigEndian(aBigEndian)
    , fRaw(1 << 16)
{
}

// Drops decoded text and held raw bytes, so the next Read starts fresh from the source's current
// position.
void TUtf16Source::Discard()
{
    fDecoded.clear();
    fDecodedPos = 0;
    fRawKept = 0;
}

namespace {

constexpr uint32_t ReplacementCharacter = 0xFFFD;

} // namespace

std::size_t TUtf16Source::Read(char* aBuffer, std::size_t aCount)
{
    // Each pass reads the source once and decodes what it got. A pass can yield no text, for
    // example a single byte, so the loop repeats until text appears or the source ends.
    while (fDecodedPos == fDecoded.size()) {
        fDecoded.clear();
        fDecodedPos = 0;
        const std::size_t got =
            fSource.Read(reinterpret_cast<char*>(fRaw.data()) + fRawKept, fRaw.size() - fRawKept);
        const bool atEnd = got == 0;
        const std::size_t available = fRawKept + got;
        auto unitAt = [&](std::size_t i) -> uint32_t {
            return fBigEndian ? (uint32_t{fRaw[i]} << 8) | fRaw[i + 1]
                              : (uint32_t{fRaw[i + 1]} << 8) | fRaw[i];
        };
        std::size_t i = 0;
        while (i + 2 <= available) {
            const uint32_t unit = unitAt(i);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A high surrogate in the last two bytes waits for the next chunk to supply its
                // low half; at end of input it becomes U+FFFD.
                if (i + 4 > available) {
                    if (!atEnd) {
                        break; // the low half is still to come
                    }
                    AppendUtf8(fDecoded, ReplacementCharacter);
                    i += 2;
                    continue;
                }
                const uint32_t low = unitAt(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Example: units 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    AppendUtf8(fDecoded, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    i += 4;
                } else {
                    // Only the unpaired high unit is replaced; the unit after it is decoded again
                    // on the next iteration.
                    AppendUtf8(fDecoded, ReplacementCharacter);
                    i += 2;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                AppendUtf8(fDecoded, ReplacementCharacter);
                i += 2;
            } else {
                AppendUtf8(fDecoded, unit);
                i += 2;
            }
        }
        // Up to three undecoded bytes move to the front of fRaw, and the next source read appends
        // after them.
        fRawKept = available - i;
        std::memmove(fRaw.data(), fRaw.data() + i, fRawKept);
        if (atEnd) {
            fRawKept = 0; // an odd last byte is no character
            // At end of input, 0 is returned only when this pass decoded nothing; otherwise the
            // text is handed out first and a later call returns 0.
            if (fDecoded.empty()) {
                return 0;
            }
        }
    }
    // Copies at most aCount bytes, so a multi-byte UTF-8 character can be split across two calls.
    const std::size_t n = std::min(aCount, fDecoded.size() - fDecodedPos);
    std::memcpy(aBuffer, fDecoded.data() + fDecodedPos, n);
    fDecodedPos += n;
    return n;
}

// ---- TLineReader

TLineReader::TLineReader(TByteSource& aSource, std::size_t aBufferSize)
    : fSource(aSource)
    , fBuffer(std::max<std::size_t>(aBufferSize, 16))
{
}

// Empties the buffer without reading; aPosition must be the source offset of the next byte the
// source will deliver.
void TLineReader::Reset(int64_t aPosition)
{
    fBegin = fEnd = fNextLF = fNextCR = 0;
    fSourceDone = false;
    fBufferStart = aPosition;
    fLineStart = aPosition;
}

// Succeeds only for positions inside the bytes now buffered, and never reads from the source.
bool TLineReader::MoveTo(int64_t aPosition)
{
    if (aPosition < fBufferStart || aPosition > fBufferStart + static_cast<int64_t>(fEnd)) {
        return false;
    }
    const auto at = static_cast<std::size_t>(aPosition - fBufferStart);
    // Cached line ends past earlier terminators would skip lines when moving back, so they are
    // searched again from the new position.
    if (at < fBegin) {
        // The cached line ends lie ahead of the new position: look again from there.
        fNextLF = FindFrom(at, '\n');
        fNextCR = FindFrom(at, '\r');
    }
    fBegin = at;
    return true;
}

// fEnd serves as the "not found" value, which Refill relies on to search newly read bytes.
std::size_t TLineReader::FindFrom(std::size_t aFrom, char aChar) const
{
    const void* hit = std::memchr(fBuffer.data() + aFrom, aChar, fEnd - aFrom);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - fBuffer.data()) : fEnd;
}

void TLineReader::RefreshLineEnds()
{
    // Cached positions before fBegin belong to lines already consumed.
    if (fNextLF < fBegin) {
        fNextLF = FindFrom(fBegin, '\n');
    }
    if (fNextCR < fBegin) {
        fNextCR = FindFrom(fBegin, '\r');
    }
}

bool TLineReader::Refill()
{
    if (fSourceDone) {
        return false;
    }
    RefreshLineEnds();
    // Unread bytes move to the front; fBufferStart and the cached positions shift by the same
    // amount, so offsets within the source stay correct.
    if (fBegin > 0) {
        const std::size_t kept = fEnd - fBegin;
        std::memmove(fBuffer.data(), fBuffer.data() + fBegin, kept);
        fBufferStart += static_cast<int64_t>(fBegin);
        fNextLF -= std::min(fNextLF, fBegin);
        fNextCR -= std::min(fNextCR, fBegin);
        fEnd = kept;
        fBegin = 0;
    }
    // Doubling happens only when no consumed bytes could be dropped, so a single long line is
    // never cut.
    if (fEnd == fBuffer.size()) {
        // One line fills the whole buffer: make room rather than cut it.
        fBuffer.resize(fBuffer.size() * 2);
    }
    const std::size_t got = fSource.Read(fBuffer.data() + fEnd, fBuffer.size() - fEnd);
    if (got == 0) {
        // Once set, later calls return false without reading.
        fSourceDone = true;
        return false;
    }
    // Cached "none found" positions pointed at the old end; the new bytes must be searched.
    const std::size_t oldEnd = fEnd;
    fEnd += got;
    // A cached position equal to the old end meant "none found"; only the new bytes need
    // searching.
    if (fNextLF == oldEnd) {
        fNextLF = FindFrom(oldEnd, '\n');
    }
    if (fNextCR == oldEnd) {
        fNextCR = FindFrom(oldEnd, '\r');
    }
    return true;
}

// May read from the source, since an empty buffer is not yet proof of end of input.
bool TLineReader::AtEnd()
{
    return fBegin == fEnd && !Refill();
}

// aLine points into fBuffer and is valid only until the next call that reads, moves or refills. A
// final terminator yields no extra empty line.
bool TLineReader::ReadLine(std::string_view& aLine)
{
    if (AtEnd()) {
        return false;
    }
    for (;;) {
        RefreshLineEnds();
        const std::size_t stop = std::min(fNextLF, fNextCR);
        // A CR as the last byte read may be the first half of a CRLF: look at one more byte.
        if (stop < fEnd && !(stop == fNextCR && stop + 1 == fEnd && !fSourceDone)) {
            fLineStart = fBufferStart + static_cast<int64_t>(fBegin);
            aLine = std::string_view(fBuffer.data() + fBegin, stop - fBegin);
            fBegin = stop + 1;
            if (fBuffer[stop] == '\r' && fBegin < fEnd && fBuffer[fBegin] == '\n') {
                ++fBegin;
            }
            return true;
        }
        if (!Refill()) {
            // Refill has just set fSourceDone, so on the next pass the trailing CR is accepted.
            if (std::min(fNextLF, fNextCR) < fEnd) {
                continue; // the trailing CR is the file's last byte: a line end after all
            }
            // Input that ends without a terminator returns the remaining bytes as the last line.
            fLineStart = fBufferStart + static_cast<int64_t>(fBegin);
            aLine = std::string_view(fBuffer.data() + fBegin, fEnd - fBegin);
            fBegin = fEnd;
            return true;
        }
    }
}

void TLineReader::SkipEmptyLines()
{
    for (;;) {
        // Skips any run of CR and LF bytes, even across refills, and stops at the first other byte
        // or at end of input.
        while (fBegin < fEnd && (fBuffer[fBegin] == '\n' || fBuffer[fBegin] == '\r')) {
            ++fBegin;
        }
        if (fBegin < fEnd || !Refill()) {
            return;
        }
    }
}

void TLineReader::SkipLine()
{
    for (;;) {
        RefreshLineEnds();
        const std::size_t stop = std::min(fNextLF, fNextCR);
        if (stop < fEnd) {
            fBegin = stop;
            if (fBuffer[stop] == '\r') {
                ++fBegin;
                char next;
                // An LF straight after a CR is consumed too, so a CRLF counts as one line end.
                if (PeekByte(next) && next == '\n') {
                    ++fBegin;
                }
            } else {
                ++fBegin;
            }
            return;
        }
        // Setting fBegin to fEnd lets Refill discard the line's bytes, so a long skipped line
        // never makes the buffer grow.
        fBegin = fEnd; // nothing of this line is needed: drop it before reading more
        if (!Refill()) {
            return;
        }
    }
}

// Reads more input if the buffer is empty, but does not consume the byte.
bool TLineReader::PeekByteAfterRefill(char& aByte)
{
    if (AtEnd()) {
        return false;
    }
    aByte = fBuffer[fBegin];
    return true;
}

// ---- TAtomicFile

namespace {

std::string UniqueTempName(const std::string& aFileName)
{
    // The process id plus a counter shared by all threads in the process keeps concurrent
    // temporary names distinct. The name sits in the target's folder, so the later rename stays
    // within one folder.
    static std::atomic<unsigned> counter{0};
    return aFileName + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
}

// fsync on the folder makes the rename itself durable; failures here are ignored. An empty path
// means the current folder.
void SyncFolderOf(const std::string& aFileName)
{
    const std::string folder = ExtractFilePath(aFileName);
    const int handle =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle >= 0) {
        ::fsync(handle);
        ::close(handle);
    }
}

} // namespace

TAtomicFile::TAtomicFile(const std::string& aFileName)
    : fFileName(aFileName)
    , fTempFileName(UniqueTempName(aFileName))
{
    fStream = std::make_unique<TFileStream>(fTempFileName, TFileStream::TMode::Create);
    // The replacement keeps the permissions of the file it replaces (a private 0600 file stays
    // private).
    struct stat existing;
    // Permission bits are copied only when the target already exists as a regular file; otherwise
    // the new file gets 0666 less the umask.
    if (::stat(aFileName.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::chmod(fTempFileName.c_str(), existing.st_mode & 07777);
    }
}

TAtomicFile::~TAtomicFile()
{
    // Without Commit or Discard, the temporary file is closed and removed, and the target is never
    // touched.
    if (!fDone) {
        fStream.reset();
        ::unlink(fTempFileName.c_str());
    }
}

void TAtomicFile::Commit()
{
    if (fDone) {
        return;
    }
    // The data is synced before the rename, so the target name never points at unwritten data. A
    // failure in Sync, Close or rename throws with fDone still false, so the destructor removes
    // the temporary file.
    fStream->Sync();
    fStream->Close();
    if (::rename(fTempFileName.c_str(), fFileName.c_str()) != 0) {
        throw TFileError(fFileName + ": cannot replace with the new file: " + std::strerror(errno));
    }
    // Set before the folder sync, so a repeated Commit returns at once.
    fDone = true;
    SyncFolderOf(fFileName);
}

void TAtomicFile::Discard()
{
    // Can be called repeatedly, and marks the object done so the destructor does nothing more.
    if (!fDone) {
        fStream.reset();
        ::unlink(fTempFileName.c_str());
        fDone = true;
    }
}
