#include "sequence/KV_SequenceSource.h"

#include "platform/KV_Platform.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::size_t WindowSize = 32768;
constexpr std::size_t InputBufferSize = 1 << 16;
constexpr std::size_t OutputBufferSize = 1 << 18;
constexpr std::size_t BgzfMaxBlock = 65536;

std::string ErrnoText(int aError)
{
    return std::strerror(aError);
}

// The compressed or plain bytes of a file or of a memory buffer, read at absolute offsets from
// any thread.
class TRawInput
{
public:
    virtual ~TRawInput() = default;
    virtual std::size_t ReadAt(int64_t aPosition, void* aBuffer, std::size_t aCount) const = 0;
    virtual int64_t Size() const = 0;
    const std::string& Name() const { return fName; }

protected:
    std::string fName;
};

class TFileInput : public TRawInput
{
public:
    TFileInput(const std::string& aFileName, int aHandle, int64_t aSize)
        : fHandle(aHandle)
        , fSize(aSize)
    {
        fName = aFileName;
    }
    ~TFileInput() override { ::close(fHandle); }

    std::size_t ReadAt(int64_t aPosition, void* aBuffer, std::size_t aCount) const override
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
                throw TFileError(fName + ": read error at byte " +
                                 std::to_string(aPosition + static_cast<int64_t>(done)) + ": " +
                                 ErrnoText(errno));
            }
            if (got == 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return done;
    }
    int64_t Size() const override { return fSize; }

private:
    int fHandle;
    int64_t fSize;
};

class TMemoryInput : public TRawInput
{
public:
    TMemoryInput(std::string aBytes, const std::string& aName)
        : fBytes(std::move(aBytes))
    {
        fName = aName;
    }
    std::size_t ReadAt(int64_t aPosition, void* aBuffer, std::size_t aCount) const override
    {
        if (aPosition < 0 || aPosition >= Size()) {
            return 0;
        }
        const std::size_t n = std::min(aCount, fBytes.size() - static_cast<std::size_t>(aPosition));
        std::memcpy(aBuffer, fBytes.data() + aPosition, n);
        return n;
    }
    int64_t Size() const override { return static_cast<int64_t>(fBytes.size()); }

private:
    std::string fBytes;
};

// ---- plain text: the raw bytes are the text

class TPlainCursor : public TTextCursor
{
public:
    explicit TPlainCursor(std::shared_ptr<const TRawInput> aInput)
        : fInput(std::move(aInput))
    {
    }
    std::size_t Read(char* aBuffer, std::size_t aCount) override
    {
        const std::size_t got = fInput->ReadAt(fPosition, aBuffer, aCount);
        fPosition += static_cast<int64_t>(got);
        return got;
    }
    void Seek(int64_t aPosition) override { fPosition = aPosition; }
    double Progress() const override
    {
        const int64_t size = fInput->Size();
        return size > 0 ? std::min(1.0, static_cast<double>(fPosition) / size) : 1.0;
    }

private:
    std::shared_ptr<const TRawInput> fInput;
    int64_t fPosition = 0;
};

class TPlainText : public TSequenceText
{
public:
    explicit TPlainText(std::shared_ptr<const TRawInput> aInput)
        : fInput(std::move(aInput))
    {
        fFileName = fInput->Name();
        fTextSize = fInput->Size();
    }
    std::unique_ptr<TTextCursor> OpenCursor() const override
    {
        return std::make_unique<TPlainCursor>(fInput);
    }

private:
    std::shared_ptr<const TRawInput> fInput;
};

// ---- gzip: inflated with ISA-L, restarted at access points; zlib where access points are made

[[noreturn]] void ThrowTruncated(const std::string& aName, int64_t aAt)
{
    throw TFormatError(aName + ": the compressed data end early at byte " + std::to_string(aAt) +
                       " (the file is truncated)");
}

[[noreturn]] void ThrowCorrupt(const std::string& aName, int64_t aAt, const char* aWhy)
{
    throw TFormatError(aName + ": damaged compressed data at byte " + std::to_string(aAt) +
                       (aWhy && *aWhy ? std::string(" (") + aWhy + ")" : std::string()));
}

// What one call of an inflater did.
struct TInflateStep
{
    std::size_t Produced = 0;
    // The deflate data of the member ended (with a gzip wrapper: its trailer was read and checked).
    bool MemberEnd = false;
    // The data stopped at the start of a deflate block (zlib only); Bits of the byte before the
    // next one are already used.
    bool BlockStart = false;
    int Bits = 0;
    // Why the data are damaged; nullptr when they are not.
    const char* Damage = nullptr;
};

// One deflate decoder, reused for member after member and restart after restart.
class TInflater
{
public:
    virtual ~TInflater() = default;
    // A gzip member, header and trailer included, follows.
    virtual void StartMember() = 0;
    // Raw deflate data follow, whose first aBits bits are the high bits of aByte, with aWindow as
    // the text before them.
    virtual void
    StartRaw(int aBits, unsigned char aByte, const std::vector<unsigned char>& aWindow) = 0;
    // Inflates from aIn (aInAvail bytes, both advanced) into aOut, at most aOutAvail bytes.
    virtual TInflateStep Inflate(const unsigned char*& aIn,
                                 std::size_t& aInAvail,
                                 unsigned char* aOut,
                                 std::size_t aOutAvail) = 0;
    // Bytes taken from the input but not yet used (held in the decoder's bit buffer).
    virtual std::size_t Held() const { return 0; }
};

// zlib's inflate: slower, but it stops at every block start, where access points are made.
class TZlibInflater : public TInflater
{
public:
    TZlibInflater()
    {
        std::memset(&fZ, 0, sizeof fZ);
        if (inflateInit2(&fZ, 15 + 16) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~TZlibInflater() override { inflateEnd(&fZ); }

    void StartMember() override { inflateReset2(&fZ, 15 + 16); }
    void
    StartRaw(int aBits, unsigned char aByte, const std::vector<unsigned char>& aWindow) override
    {
        inflateReset2(&fZ, -15);
        if (aBits > 0) {
            inflatePrime(&fZ, aBits, aByte >> (8 - aBits));
        }
        if (!aWindow.empty()) {
            inflateSetDictionary(&fZ, aWindow.data(), static_cast<uInt>(aWindow.size()));
        }
    }
    TInflateStep Inflate(const unsigned char*& aIn,
                         std::size_t& aInAvail,
                         unsigned char* aOut,
                         std::size_t aOutAvail) override
    {
        fZ.next_in = const_cast<unsigned char*>(aIn);
        fZ.avail_in = static_cast<uInt>(std::min<std::size_t>(aInAvail, UINT32_MAX));
        fZ.next_out = aOut;
        fZ.avail_out = static_cast<uInt>(std::min<std::size_t>(aOutAvail, UINT32_MAX));
        const uInt inBefore = fZ.avail_in;
        const uInt outBefore = fZ.avail_out;
        const int result = inflate(&fZ, Z_BLOCK);
        aIn += inBefore - fZ.avail_in;
        aInAvail -= inBefore - fZ.avail_in;
        TInflateStep step;
        step.Produced = outBefore - fZ.avail_out;
        if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR) {
            step.Damage = fZ.msg != nullptr ? fZ.msg : "invalid data";
        } else if (result == Z_STREAM_END) {
            step.MemberEnd = true;
        } else if ((fZ.data_type & 128) != 0 && (fZ.data_type & 64) == 0) {
            step.BlockStart = true;
            step.Bits = fZ.data_type & 7;
        }
        return step;
    }

private:
    z_stream fZ;
};

// ISA-L's inflate: three times zlib's speed on sequence text, for every cursor that makes no
// access points.
class TIsalInflater : public TInflater
{
public:
    TIsalInflater()
        : fState(std::make_unique<inflate_state>())
    {
        isal_inflate_init(fState.get());
    }

    void StartMember() override
    {
        isal_inflate_reset(fState.get());
        fState->crc_flag = ISAL_GZIP;
    }
    void
    StartRaw(int aBits, unsigned char aByte, const std::vector<unsigned char>& aWindow) override
    {
        isal_inflate_reset(fState.get());
        fState->crc_flag = ISAL_DEFLATE;
        if (!aWindow.empty()) {
            isal_inflate_set_dict(fState.get(), const_cast<unsigned char*>(aWindow.data()),
                                  static_cast<uint32_t>(aWindow.size()));
        }
        // The bit buffer is read from its low end: the unused high bits of the byte go first.
        if (aBits > 0) {
            fState->read_in = aByte >> (8 - aBits);
            fState->read_in_length = aBits;
        }
    }
    TInflateStep Inflate(const unsigned char*& aIn,
                         std::size_t& aInAvail,
                         unsigned char* aOut,
                         std::size_t aOutAvail) override
    {
        inflate_state& state = *fState;
        state.next_in = const_cast<unsigned char*>(aIn);
        state.avail_in = static_cast<uint32_t>(std::min<std::size_t>(aInAvail, UINT32_MAX));
        state.next_out = aOut;
        state.avail_out = static_cast<uint32_t>(std::min<std::size_t>(aOutAvail, UINT32_MAX));
        const uint32_t inBefore = state.avail_in;
        const uint32_t outBefore = state.avail_out;
        const int result = isal_inflate(&state);
        aIn += inBefore - state.avail_in;
        aInAvail -= inBefore - state.avail_in;
        TInflateStep step;
        step.Produced = outBefore - state.avail_out;
        // Positive results (end of input reached) only ask for more input.
        if (result < 0 || result == ISAL_NEED_DICT) {
            step.Damage = DamageText(result);
        } else if (state.block_state == ISAL_BLOCK_FINISH) {
            step.MemberEnd = true;
        }
        return step;
    }
    std::size_t Held() const override
    {
        return static_cast<std::size_t>(std::max(0, fState->read_in_length)) / 8;
    }

private:
    static const char* DamageText(int aResult)
    {
        switch (aResult) {
        case ISAL_INVALID_BLOCK:
            return "invalid block type or header";
        case ISAL_INVALID_SYMBOL:
            return "invalid code";
        case ISAL_INVALID_LOOKBACK:
            return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER:
            return "incorrect header";
        case ISAL_UNSUPPORTED_METHOD:
            return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM:
            return "incorrect data check";
        case ISAL_NEED_DICT:
            return "needs a dictionary";
        default:
            return "invalid data";
        }
    }

    std::unique_ptr<inflate_state> fState;
};

class TGzipCursor : public TTextCursor
{
public:
    // With aRecord the cursor records access points into it as it reads from the start.
    TGzipCursor(std::shared_ptr<const TRawInput> aInput,
                std::shared_ptr<const TAccessPoints> aPoints,
                TAccessPoints* aRecord)
        : fInput(std::move(aInput))
        , fPoints(std::move(aPoints))
        , fRecord(aRecord)
        , fIn(InputBufferSize)
        , fOut(OutputBufferSize + WindowSize)
    {
        if (fRecord != nullptr) {
            fInflater = std::make_unique<TZlibInflater>();
        } else {
            fInflater = std::make_unique<TIsalInflater>();
        }
        StartMember(0);
    }

    std::size_t Read(char* aBuffer, std::size_t aCount) override
    {
        while (fOutBegin == fOutEnd) {
            if (fDone || !Inflate()) {
                return 0;
            }
        }
        const std::size_t n = std::min(aCount, fOutEnd - fOutBegin);
        std::memcpy(aBuffer, fOut.data() + fOutBegin, n);
        fOutBegin += n;
        fPosition += static_cast<int64_t>(n);
        return n;
    }

    void Seek(int64_t aPosition) override
    {
        const int64_t bufferStart = fPosition - static_cast<int64_t>(fOutBegin);
        const int64_t bufferEnd = fPosition + static_cast<int64_t>(fOutEnd - fOutBegin);
        if (aPosition >= bufferStart && aPosition <= bufferEnd) {
            fOutBegin = static_cast<std::size_t>(aPosition - bufferStart);
            fPosition = aPosition;
            return;
        }
        // Restarting at an access point ahead costs reading its window and handing it to the
        // decoder, about as much as inflating RestartDistance bytes: nearer points are reached
        // by inflating on, so that candidates close together are inflated in one ordered pass.
        const TAccessPoint* point = LastPointAtOrBefore(aPosition);
        if (aPosition < bufferStart ||
            (point != nullptr && point->TextPosition > bufferEnd + RestartDistance)) {
            if (point != nullptr) {
                StartAtPoint(*point);
            } else {
                StartMember(0);
                fPosition = 0;
                fOutBegin = fOutEnd = 0;
            }
        }
        // Inflate forward to the position, throwing the text away, and not much further: the
        // text after a random position is read in small steps at first.
        while (fPosition < aPosition) {
            if (fOutBegin == fOutEnd) {
                fInflateLimit = static_cast<std::size_t>(std::min<int64_t>(
                    aPosition - fPosition + static_cast<int64_t>(FirstStep), OutputBufferSize));
                if (fDone || !Inflate()) {
                    return;
                }
            }
            const auto skip = static_cast<std::size_t>(std::min<int64_t>(
                aPosition - fPosition, static_cast<int64_t>(fOutEnd - fOutBegin)));
            fOutBegin += skip;
            fPosition += static_cast<int64_t>(skip);
        }
        fInflateLimit = FirstStep;
    }

    double Progress() const override
    {
        const int64_t size = fInput->Size();
        return size > 0 ? std::min(1.0, static_cast<double>(Consumed()) / size) : 1.0;
    }

private:
    int64_t Consumed() const
    {
        return fInPos - static_cast<int64_t>(fInAvail) - static_cast<int64_t>(fInflater->Held());
    }

    const TAccessPoint* LastPointAtOrBefore(int64_t aPosition) const
    {
        if (!fPoints || fPoints->Points.empty()) {
            return nullptr;
        }
        const auto& points = fPoints->Points;
        auto it = std::upper_bound(points.begin(), points.end(), aPosition,
                                   [](int64_t aValue, const TAccessPoint& aPoint) {
                                       return aValue < aPoint.TextPosition;
                                   });
        return it == points.begin() ? nullptr : &*(it - 1);
    }

    void ResetInput(int64_t aFilePosition)
    {
        fInPos = aFilePosition;
        fInNext = fIn.data();
        fInAvail = 0;
    }

    // A gzip member (header included) starts at aFilePosition.
    void StartMember(int64_t aFilePosition)
    {
        fInflater->StartMember();
        fRaw = false;
        fDone = false;
        ResetInput(aFilePosition);
    }

    void StartAtPoint(const TAccessPoint& aPoint)
    {
        unsigned char byte = 0;
        if (aPoint.Bits > 0 && fInput->ReadAt(aPoint.FilePosition - 1, &byte, 1) != 1) {
            ThrowTruncated(fInput->Name(), aPoint.FilePosition - 1);
        }
        fInflater->StartRaw(aPoint.Bits, byte,
                            aPoint.Window.empty() ? WindowOf(*fPoints, aPoint) : aPoint.Window);
        fRaw = true;
        fDone = false;
        ResetInput(aPoint.FilePosition);
        fOutBegin = fOutEnd = 0;
        fPosition = aPoint.TextPosition;
    }

    // Reads more compressed bytes when all are used; false at the end of the file.
    bool FillInput()
    {
        if (fInAvail > 0) {
            return true;
        }
        const std::size_t got = fInput->ReadAt(fInPos, fIn.data(), fIn.size());
        fInPos += static_cast<int64_t>(got);
        fInNext = fIn.data();
        fInAvail = got;
        return got > 0;
    }

    // After the end of a member: another member follows, or only zero padding, or nothing.
    void AfterMember()
    {
        if (fRaw) {
            // From an access point the decoder sees raw deflate data: step over the 8-byte
            // trailer.
            const int64_t next = Consumed() + 8;
            if (next > fInput->Size()) {
                ThrowTruncated(fInput->Name(), fInput->Size());
            }
            StartMember(next);
        } else {
            const int64_t next = Consumed();
            StartMember(next);
        }
        unsigned char head[2] = {0, 0};
        const std::size_t got = fInput->ReadAt(fInPos, head, 2);
        if (got == 0) {
            fDone = true;
            return;
        }
        if (got == 2 && head[0] == 0x1F && head[1] == 0x8B) {
            return;
        }
        // Anything but zero padding after the last member is damage, not an end.
        std::vector<unsigned char> rest(InputBufferSize);
        int64_t at = fInPos;
        for (;;) {
            const std::size_t n = fInput->ReadAt(at, rest.data(), rest.size());
            if (n == 0) {
                break;
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (rest[i] != 0) {
                    ThrowCorrupt(fInput->Name(), at + static_cast<int64_t>(i), "not a gzip member");
                }
            }
            at += static_cast<int64_t>(n);
        }
        fDone = true;
    }

    // Inflates more text into the buffer once all of it is read; false at the end of the data.
    bool Inflate()
    {
        // Keep the last 32 KB of text read: an access point's window.
        const std::size_t keep = std::min(fOutEnd, WindowSize);
        std::memmove(fOut.data(), fOut.data() + fOutEnd - keep, keep);
        fOutBegin = fOutEnd = keep;
        for (;;) {
            if (!FillInput()) {
                ThrowTruncated(fInput->Name(), fInput->Size());
            }
            const TInflateStep step =
                fInflater->Inflate(fInNext, fInAvail, fOut.data() + fOutEnd,
                                   std::min(fOut.size() - fOutEnd, fInflateLimit));
            fOutEnd += step.Produced;
            fTextTotal += static_cast<int64_t>(step.Produced);
            if (step.Damage != nullptr) {
                ThrowCorrupt(fInput->Name(), Consumed(), step.Damage);
            }
            if (step.MemberEnd) {
                AfterMember();
                if (fDone) {
                    if (fRecord) {
                        fRecord->TextSize = fTextTotal;
                    }
                    return step.Produced > 0;
                }
            } else if (fRecord && step.BlockStart) {
                Record(step.Bits);
            }
            if (step.Produced > 0) {
                fInflateLimit = std::min(2 * fInflateLimit, OutputBufferSize);
                return true;
            }
        }
    }

    void Record(int aBits)
    {
        const int64_t at = fPosition + static_cast<int64_t>(fOutEnd - fOutBegin);
        const int64_t last = fRecord->Points.empty() ? 0 : fRecord->Points.back().TextPosition;
        if (at - last < AccessPointSpan) {
            return;
        }
        TAccessPoint point;
        point.TextPosition = at;
        point.FilePosition = Consumed();
        point.Bits = aBits;
        const std::size_t window = std::min(fOutEnd, WindowSize);
        point.Window.assign(fOut.data() + fOutEnd - window, fOut.data() + fOutEnd);
        fRecord->Points.push_back(std::move(point));
    }

    std::shared_ptr<const TRawInput> fInput;
    std::shared_ptr<const TAccessPoints> fPoints;
    TAccessPoints* fRecord;
    std::unique_ptr<TInflater> fInflater;
    bool fRaw = false;
    bool fDone = false;
    std::vector<unsigned char> fIn;
    int64_t fInPos = 0;
    const unsigned char* fInNext = nullptr;
    std::size_t fInAvail = 0;
    std::vector<unsigned char> fOut;
    std::size_t fOutBegin = 0;
    std::size_t fOutEnd = 0;
    // Text position of fOut[fOutBegin].
    int64_t fPosition = 0;
    int64_t fTextTotal = 0;
    // Text inflated at most by the next Inflate: small after a Seek, doubled by every call, so
    // that reading one record costs little and reading on costs no more calls than needed.
    static constexpr std::size_t FirstStep = 4096;
    std::size_t fInflateLimit = OutputBufferSize;
    // Text that inflating on costs about as much as a restart at an access point (measured: 75 K
    // instructions to read a window and set it, what ISA-L takes for 9 KB of sequence text).
    static constexpr int64_t RestartDistance = 16384;
};

class TGzipText : public TSequenceText
{
public:
    explicit TGzipText(std::shared_ptr<const TRawInput> aInput)
        : fInput(std::move(aInput))
    {
        fFileName = fInput->Name();
        fCompression = TCompression::Gzip;
    }
    std::unique_ptr<TTextCursor> OpenCursor() const override
    {
        return std::make_unique<TGzipCursor>(fInput, fPoints, nullptr);
    }
    std::unique_ptr<TTextCursor> OpenRecordingCursor(TAccessPoints& aPoints) const override
    {
        aPoints = {};
        FillIdentity(aPoints);
        return std::make_unique<TGzipCursor>(fInput, nullptr, &aPoints);
    }
    void PrepareRandomAccess(const std::string& aPointFileName, bool aSave) override
    {
        if (fPoints) {
            return;
        }
        std::unique_ptr<TAccessPoints> points;
        if (!aPointFileName.empty()) {
            points = LoadAccessPoints(aPointFileName, fFileName);
        }
        if (!points) {
            points = std::make_unique<TAccessPoints>();
            auto cursor = OpenRecordingCursor(*points);
            std::vector<char> sink(OutputBufferSize);
            while (cursor->Read(sink.data(), sink.size()) > 0) {
            }
            if (aSave && !aPointFileName.empty()) {
                try {
                    SaveAccessPoints(*points, aPointFileName);
                } catch (const TFileError&) {
                    // A folder that cannot be written only costs this pass again next time.
                }
            }
        }
        fTextSize = points->TextSize;
        fPoints = std::move(points);
    }

private:
    void FillIdentity(TAccessPoints& aPoints) const
    {
        struct stat info;
        if (::stat(fFileName.c_str(), &info) == 0) {
            aPoints.FileSize = static_cast<int64_t>(info.st_size);
            aPoints.FileTimeNs =
                static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        }
    }

    std::shared_ptr<const TRawInput> fInput;
    std::shared_ptr<const TAccessPoints> fPoints;
};

// ---- side files: numbers as 8 little-endian bytes

constexpr char PointMagic[8] = {'K', 'V', 'G', 'Z', 'I', '0', '0', '3'};

void Put64(std::string& aOut, int64_t aValue)
{
    for (int i = 0; i < 8; ++i) {
        aOut += static_cast<char>((static_cast<uint64_t>(aValue) >> (8 * i)) & 0xFF);
    }
}

bool Get64(const std::string& aIn, std::size_t& aAt, int64_t& aValue)
{
    if (aIn.size() - aAt < 8 || aAt > aIn.size()) {
        return false;
    }
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(aIn[aAt + static_cast<std::size_t>(i)]);
    }
    aAt += 8;
    aValue = static_cast<int64_t>(value);
    return true;
}

// ---- BGZF: every block is a gzip member that says its compressed size

struct TBgzfBlock
{
    int64_t FilePosition;
    int64_t TextPosition;
    uint32_t CompressedSize; // the whole member, header and trailer included
    uint32_t TextSize;
};

// Where aPosition of the text lies among aBlocks: true with aIndex the block that holds it, or
// false with aIndex the next block to read (0 before the first block, the count past the last).
bool FindBlock(const std::vector<TBgzfBlock>& aBlocks, int64_t aPosition, std::size_t& aIndex)
{
    const auto it = std::upper_bound(
        aBlocks.begin(), aBlocks.end(), aPosition,
        [](int64_t aValue, const TBgzfBlock& aBlock) { return aValue < aBlock.TextPosition; });
    if (it == aBlocks.begin()) {
        aIndex = 0;
        return false;
    }
    if (aPosition >= (it - 1)->TextPosition + (it - 1)->TextSize) {
        aIndex = aBlocks.size();
        return false;
    }
    aIndex = static_cast<std::size_t>(it - 1 - aBlocks.begin());
    return true;
}

uint16_t Le16(const unsigned char* aBytes)
{
    return static_cast<uint16_t>(aBytes[0] | (aBytes[1] << 8));
}

uint32_t Le32(const unsigned char* aBytes)
{
    return uint32_t{aBytes[0]} | (uint32_t{aBytes[1]} << 8) | (uint32_t{aBytes[2]} << 16) |
           (uint32_t{aBytes[3]} << 24);
}

// The compressed size of the BGZF member whose header starts aHeader (at least 12 + XLEN bytes
// of it in aLength), and the header's length; 0 when the member carries no "BC" field.
uint32_t BgzfBlockSize(const unsigned char* aHeader, std::size_t aLength, uint32_t& aHeaderSize)
{
    if (aLength < 12 || aHeader[0] != 0x1F || aHeader[1] != 0x8B || aHeader[2] != 8 ||
        (aHeader[3] & 4) == 0) {
        return 0;
    }
    const uint16_t extraLength = Le16(aHeader + 10);
    if (aLength < 12u + extraLength) {
        return 0;
    }
    for (std::size_t i = 12; i + 4 <= 12u + extraLength;) {
        const uint16_t fieldLength = Le16(aHeader + i + 2);
        if (aHeader[i] == 'B' && aHeader[i + 1] == 'C' && fieldLength == 2 &&
            i + 6 <= 12u + extraLength) {
            aHeaderSize = 12u + extraLength;
            return uint32_t{Le16(aHeader + i + 4)} + 1;
        }
        i += 4u + fieldLength;
    }
    return 0;
}

class TBgzfCursor : public TTextCursor
{
public:
    TBgzfCursor(std::shared_ptr<const TRawInput> aInput,
                std::shared_ptr<const std::vector<TBgzfBlock>> aBlocks)
        : fInput(std::move(aInput))
        , fBlocks(std::move(aBlocks))
        , fCompressed(BgzfMaxBlock + 64)
        , fText(BgzfMaxBlock)
        , fDecompressor(libdeflate_alloc_decompressor())
    {
        if (!fDecompressor) {
            throw std::bad_alloc();
        }
    }
    ~TBgzfCursor() override { libdeflate_free_decompressor(fDecompressor); }

    std::size_t Read(char* aBuffer, std::size_t aCount) override
    {
        while (fTextBegin == fTextEnd) {
            if (fNext >= fBlocks->size()) {
                return 0;
            }
            LoadBlock(fNext++);
        }
        const std::size_t n = std::min(aCount, fTextEnd - fTextBegin);
        std::memcpy(aBuffer, fText.data() + fTextBegin, n);
        fTextBegin += n;
        return n;
    }

    void Seek(int64_t aPosition) override
    {
        std::size_t index = 0;
        if (!FindBlock(*fBlocks, aPosition, index)) {
            fNext = index;
            fTextBegin = fTextEnd = 0;
            return;
        }
        const TBgzfBlock& block = (*fBlocks)[index];
        if (!(fLoaded == index && fTextEnd == block.TextSize)) {
            LoadBlock(index);
        }
        fNext = index + 1;
        fTextBegin = static_cast<std::size_t>(aPosition - block.TextPosition);
    }

    double Progress() const override
    {
        return fBlocks->empty() ? 1.0 : static_cast<double>(fNext) / fBlocks->size();
    }

private:
    void LoadBlock(std::size_t aIndex)
    {
        const TBgzfBlock& block = (*fBlocks)[aIndex];
        fLoaded = SIZE_MAX;
        if (fInput->ReadAt(block.FilePosition, fCompressed.data(), block.CompressedSize) !=
            block.CompressedSize) {
            ThrowTruncated(fInput->Name(), fInput->Size());
        }
        uint32_t headerSize = 0;
        BgzfBlockSize(fCompressed.data(), block.CompressedSize, headerSize);
        const unsigned char* trailer = fCompressed.data() + block.CompressedSize - 8;
        std::size_t produced = 0;
        const libdeflate_result result = libdeflate_deflate_decompress(
            fDecompressor, fCompressed.data() + headerSize, block.CompressedSize - headerSize - 8,
            fText.data(), block.TextSize, &produced);
        if (result != LIBDEFLATE_SUCCESS || produced != block.TextSize ||
            libdeflate_crc32(0, fText.data(), produced) != Le32(trailer)) {
            ThrowCorrupt(fInput->Name(), block.FilePosition, "a BGZF block does not inflate");
        }
        fLoaded = aIndex;
        fTextBegin = 0;
        fTextEnd = produced;
    }

    std::shared_ptr<const TRawInput> fInput;
    std::shared_ptr<const std::vector<TBgzfBlock>> fBlocks;
    std::vector<unsigned char> fCompressed;
    std::vector<char> fText;
    libdeflate_decompressor* fDecompressor;
    std::size_t fNext = 0;
    std::size_t fLoaded = SIZE_MAX;
    std::size_t fTextBegin = 0;
    std::size_t fTextEnd = 0;
};

// Reads single records of a BGZF text: a block is inflated with ISA-L only as far as reading
// goes, since a record needs the text from its block's start to its own end and no more. A block
// inflated to its end has its size and CRC-32 checked; a block read in part is checked by the
// inflating itself (invalid codes and distances, data that end too early or run too long).
class TBgzfRandomCursor : public TTextCursor
{
public:
    TBgzfRandomCursor(std::shared_ptr<const TRawInput> aInput,
                      std::shared_ptr<const std::vector<TBgzfBlock>> aBlocks)
        : fInput(std::move(aInput))
        , fBlocks(std::move(aBlocks))
        , fCompressed(BgzfMaxBlock + 64)
        , fText(BgzfMaxBlock + 1)
        , fState(std::make_unique<inflate_state>())
    {
        isal_inflate_init(fState.get());
    }

    std::size_t Read(char* aBuffer, std::size_t aCount) override
    {
        while (fTextBegin == fTextEnd) {
            if (fLoaded != NoBlock && !fFinished) {
                InflateMore(fTextEnd + fStep);
            } else if (fNext < fBlocks->size()) {
                StartBlock(fNext++);
            } else {
                return 0;
            }
        }
        const std::size_t n = std::min(aCount, fTextEnd - fTextBegin);
        std::memcpy(aBuffer, fText.data() + fTextBegin, n);
        fTextBegin += n;
        return n;
    }

    void Seek(int64_t aPosition) override
    {
        std::size_t index = 0;
        if (!FindBlock(*fBlocks, aPosition, index)) {
            fNext = index;
            fLoaded = NoBlock;
            fTextBegin = fTextEnd = 0;
            return;
        }
        if (index != fLoaded) {
            StartBlock(index);
        }
        fNext = index + 1;
        const auto offset = static_cast<std::size_t>(aPosition - (*fBlocks)[index].TextPosition);
        while (fTextEnd <= offset) {
            InflateMore(offset + FirstStep);
        }
        fTextBegin = offset;
    }

    double Progress() const override
    {
        return fBlocks->empty() ? 1.0 : static_cast<double>(fNext) / fBlocks->size();
    }

private:
    static constexpr std::size_t NoBlock = SIZE_MAX;
    // Text inflated past a position sought (a short-read record or two), doubled by every
    // further step.
    static constexpr std::size_t FirstStep = 1024;

    void StartBlock(std::size_t aIndex)
    {
        const TBgzfBlock& block = (*fBlocks)[aIndex];
        fLoaded = NoBlock;
        if (fInput->ReadAt(block.FilePosition, fCompressed.data(), block.CompressedSize) !=
            block.CompressedSize) {
            ThrowTruncated(fInput->Name(), fInput->Size());
        }
        uint32_t headerSize = 0;
        if (BgzfBlockSize(fCompressed.data(), block.CompressedSize, headerSize) !=
            block.CompressedSize) {
            ThrowCorrupt(fInput->Name(), block.FilePosition, "no BGZF block of the expected size");
        }
        inflate_state& state = *fState;
        isal_inflate_reset(&state);
        // Raw deflate data; the trailer (CRC-32 and size) is checked when the data end, the CRC
        // computed then, not on the way for text that may never be needed.
        state.crc_flag = ISAL_DEFLATE;
        state.next_in = fCompressed.data() + headerSize;
        state.avail_in = block.CompressedSize - headerSize - 8;
        fLoaded = aIndex;
        fTextBegin = fTextEnd = 0;
        fFinished = false;
        fStep = FirstStep;
    }

    // Inflates the loaded block on to at least aUpTo bytes of its text, or to its end.
    void InflateMore(std::size_t aUpTo)
    {
        const TBgzfBlock& block = (*fBlocks)[fLoaded];
        inflate_state& state = *fState;
        // Room for one byte more than the block says it holds: enough to reach the end of its
        // data after its last byte, and to see a block that holds more.
        const std::size_t end =
            std::min<std::size_t>(std::max(aUpTo, fTextEnd + 1), block.TextSize + 1);
        state.next_out = reinterpret_cast<uint8_t*>(fText.data() + fTextEnd);
        state.avail_out = static_cast<uint32_t>(end - fTextEnd);
        const int result = isal_inflate(&state);
        const std::size_t produced = end - fTextEnd - state.avail_out;
        fTextEnd += produced;
        fStep = std::min(2 * fStep, BgzfMaxBlock);
        if (result < 0 || result == ISAL_NEED_DICT || fTextEnd > block.TextSize) {
            ThrowCorrupt(fInput->Name(), block.FilePosition, "a BGZF block does not inflate");
        }
        if (state.block_state == ISAL_BLOCK_FINISH) {
            fFinished = true;
            const unsigned char* trailer = fCompressed.data() + block.CompressedSize - 8;
            if (fTextEnd != block.TextSize || state.avail_in != 0 ||
                libdeflate_crc32(0, fText.data(), fTextEnd) != Le32(trailer)) {
                ThrowCorrupt(fInput->Name(), block.FilePosition, "a BGZF block does not inflate");
            }
        } else if (produced == 0) {
            // The block's data ended before its text did.
            ThrowCorrupt(fInput->Name(), block.FilePosition, "a BGZF block does not inflate");
        }
    }

    std::shared_ptr<const TRawInput> fInput;
    std::shared_ptr<const std::vector<TBgzfBlock>> fBlocks;
    std::vector<unsigned char> fCompressed;
    std::vector<char> fText;
    std::unique_ptr<inflate_state> fState;
    // The block whose text fText holds, fTextEnd bytes of it so far; NoBlock for none.
    std::size_t fLoaded = NoBlock;
    bool fFinished = false;
    std::size_t fStep = FirstStep;
    std::size_t fNext = 0;
    std::size_t fTextBegin = 0;
    std::size_t fTextEnd = 0;
};

// Reads a BGZF text from the start while a second thread decompresses the blocks ahead, a batch
// at a time, so that decompression and parsing overlap.
class TBgzfReadAheadCursor : public TTextCursor
{
public:
    TBgzfReadAheadCursor(std::shared_ptr<const TRawInput> aInput,
                         std::shared_ptr<const std::vector<TBgzfBlock>> aBlocks)
        : fBlocks(aBlocks)
        , fDecoder(std::move(aInput), std::move(aBlocks))
    {
        StartFrom(0);
    }
    ~TBgzfReadAheadCursor() override { Stop(); }

    std::size_t Read(char* aBuffer, std::size_t aCount) override
    {
        while (fAt == fBatch.Text.size()) {
            if (!NextBatch()) {
                return 0;
            }
        }
        const std::size_t n = std::min(aCount, fBatch.Text.size() - fAt);
        std::memcpy(aBuffer, fBatch.Text.data() + fAt, n);
        fAt += n;
        return n;
    }

    void Seek(int64_t aPosition) override
    {
        if (aPosition >= fBatch.TextPosition &&
            aPosition <= fBatch.TextPosition + static_cast<int64_t>(fBatch.Text.size())) {
            fAt = static_cast<std::size_t>(aPosition - fBatch.TextPosition);
            return;
        }
        const auto& blocks = *fBlocks;
        auto it = std::upper_bound(
            blocks.begin(), blocks.end(), aPosition,
            [](int64_t aValue, const TBgzfBlock& aBlock) { return aValue < aBlock.TextPosition; });
        const std::size_t first =
            it == blocks.begin() ? 0 : static_cast<std::size_t>(it - blocks.begin()) - 1;
        Stop();
        StartFrom(first);
        while (NextBatch()) {
            if (aPosition < fBatch.TextPosition + static_cast<int64_t>(fBatch.Text.size())) {
                fAt =
                    static_cast<std::size_t>(std::max<int64_t>(0, aPosition - fBatch.TextPosition));
                return;
            }
        }
    }

    double Progress() const override
    {
        return fBlocks->empty() ? 1.0 : static_cast<double>(fBatchEndBlock) / fBlocks->size();
    }

private:
    struct TBatch
    {
        int64_t TextPosition = 0;
        std::size_t EndBlock = 0;
        std::string Text;
        std::exception_ptr Error;
        bool Last = false;
    };

    static constexpr std::size_t BlocksPerBatch = 16;
    static constexpr std::size_t BatchesAhead = 4;

    void StartFrom(std::size_t aBlock)
    {
        fBatch = {};
        fAt = 0;
        fStopping = false;
        fQueue.clear();
        fWorker = std::thread([this, aBlock] { Work(aBlock); });
    }

    void Stop()
    {
        {
            std::lock_guard lock(fMutex);
            fStopping = true;
        }
        fChanged.notify_all();
        if (fWorker.joinable()) {
            fWorker.join();
        }
    }

    void Work(std::size_t aBlock)
    {
        const auto& blocks = *fBlocks;
        for (std::size_t block = aBlock;;) {
            TBatch batch;
            batch.TextPosition = block < blocks.size() ? blocks[block].TextPosition : 0;
            try {
                const std::size_t end = std::min(blocks.size(), block + BlocksPerBatch);
                batch.Text.reserve((end - block) * BgzfMaxBlock);
                fDecoder.Seek(batch.TextPosition);
                for (; block < end; ++block) {
                    const std::size_t size = blocks[block].TextSize;
                    const std::size_t at = batch.Text.size();
                    batch.Text.resize(at + size);
                    std::size_t got = 0;
                    while (got < size) {
                        const std::size_t n =
                            fDecoder.Read(batch.Text.data() + at + got, size - got);
                        if (n == 0) {
                            break;
                        }
                        got += n;
                    }
                }
                batch.EndBlock = block;
                batch.Last = block >= blocks.size();
            } catch (...) {
                batch.Error = std::current_exception();
                batch.Last = true;
            }
            std::unique_lock lock(fMutex);
            fChanged.wait(lock, [&] { return fStopping || fQueue.size() < BatchesAhead; });
            if (fStopping) {
                return;
            }
            const bool last = batch.Last;
            fQueue.push_back(std::move(batch));
            fChanged.notify_all();
            if (last) {
                return;
            }
        }
    }

    bool NextBatch()
    {
        if (fBatch.Last) {
            return false;
        }
        std::unique_lock lock(fMutex);
        fChanged.wait(lock, [&] { return !fQueue.empty(); });
        fBatch = std::move(fQueue.front());
        fQueue.pop_front();
        fChanged.notify_all();
        lock.unlock();
        fAt = 0;
        fBatchEndBlock = fBatch.EndBlock;
        if (fBatch.Error) {
            std::rethrow_exception(fBatch.Error);
        }
        return !fBatch.Text.empty() || !fBatch.Last;
    }

    std::shared_ptr<const std::vector<TBgzfBlock>> fBlocks;
    // Used by the worker thread only.
    TBgzfCursor fDecoder;
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::deque<TBatch> fQueue;
    bool fStopping = false;
    std::thread fWorker;
    TBatch fBatch;
    std::size_t fAt = 0;
    std::size_t fBatchEndBlock = 0;
};

// The size and modification time (ns) of a file; false when it cannot be looked at.
bool IdentityOf(const std::string& aFileName, int64_t& aSize, int64_t& aTimeNs)
{
    struct stat info;
    if (::stat(aFileName.c_str(), &info) != 0) {
        return false;
    }
    aSize = static_cast<int64_t>(info.st_size);
    aTimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

// The blocks of a BGZF file, found by walking their size fields; nullptr when a member is no
// BGZF block (the file is then read as plain gzip). A file that ends inside a block, or without
// BGZF's empty end-of-file block, is truncated.
std::shared_ptr<std::vector<TBgzfBlock>> WalkBgzfBlocks(const TRawInput& aInput)
{
    auto blocks = std::make_shared<std::vector<TBgzfBlock>>();
    const int64_t size = aInput.Size();
    // The headers are read through a large buffer: one read serves many blocks.
    std::vector<unsigned char> buffer(1 << 20);
    int64_t bufferStart = 0;
    std::size_t bufferLength = 0;
    // The aCount bytes at aAt, in aGot fewer only at the end of the file.
    const auto bytesAt = [&](int64_t aAt, std::size_t aCount,
                             std::size_t& aGot) -> const unsigned char* {
        if (aAt < bufferStart ||
            aAt + static_cast<int64_t>(aCount) > bufferStart + static_cast<int64_t>(bufferLength)) {
            bufferStart = aAt;
            bufferLength = aInput.ReadAt(aAt, buffer.data(), buffer.size());
        }
        const auto at = static_cast<std::size_t>(aAt - bufferStart);
        aGot = std::min(aCount, bufferLength - std::min(at, bufferLength));
        return buffer.data() + at;
    };
    int64_t at = 0;
    int64_t text = 0;
    bool sawEnd = false;
    while (at < size) {
        std::size_t got = 0;
        const unsigned char* header = bytesAt(at, 12, got);
        if (got < 12) {
            if (std::all_of(header, header + got, [](unsigned char c) { return c == 0; })) {
                break;
            }
            ThrowTruncated(aInput.Name(), size);
        }
        const std::size_t extra = Le16(header + 10);
        std::size_t full = 0;
        header = bytesAt(at, 12 + extra, full);
        uint32_t headerSize = 0;
        const uint32_t blockSize = BgzfBlockSize(header, full, headerSize);
        if (blockSize == 0) {
            if (header[0] != 0x1F || header[1] != 0x8B) {
                if (std::all_of(header, header + full, [](unsigned char c) { return c == 0; })) {
                    break;
                }
            }
            return nullptr;
        }
        if (blockSize < headerSize + 8 || at + blockSize > size) {
            ThrowTruncated(aInput.Name(), size);
        }
        const unsigned char* trailer = bytesAt(at + blockSize - 4, 4, got);
        if (got < 4) {
            ThrowTruncated(aInput.Name(), size);
        }
        const uint32_t textSize = Le32(trailer);
        if (textSize > BgzfMaxBlock) {
            ThrowCorrupt(aInput.Name(), at, "a BGZF block claims more than 64 KB of text");
        }
        sawEnd = textSize == 0;
        if (textSize > 0) {
            blocks->push_back({at, text, blockSize, textSize});
        }
        text += textSize;
        at += blockSize;
    }
    if (!sawEnd) {
        ThrowTruncated(aInput.Name(), size);
    }
    return blocks;
}

// The block table of a BGZF file, kept where a plain gzip file keeps its access points: magic,
// file size, modification time (ns), text size, block count, CRC-32 of the entries (8 bytes
// each, little-endian); per block with text its file position, compressed size and text size
// (8 bytes each).
constexpr char BlockTableMagic[8] = {'K', 'V', 'B', 'G', 'Z', 'F', '0', '1'};
constexpr std::size_t BlockTableHeaderSize = sizeof BlockTableMagic + 5 * 8;
constexpr std::size_t BlockTableEntrySize = 3 * 8;

void WriteBlockTable(const std::vector<TBgzfBlock>& aBlocks,
                     int64_t aFileSize,
                     int64_t aFileTimeNs,
                     int64_t aTextSize,
                     const std::string& aFileName)
{
    std::string entries;
    entries.reserve(aBlocks.size() * BlockTableEntrySize);
    for (const TBgzfBlock& block : aBlocks) {
        Put64(entries, block.FilePosition);
        Put64(entries, block.CompressedSize);
        Put64(entries, block.TextSize);
    }
    std::string header(BlockTableMagic, sizeof BlockTableMagic);
    Put64(header, aFileSize);
    Put64(header, aFileTimeNs);
    Put64(header, aTextSize);
    Put64(header, static_cast<int64_t>(aBlocks.size()));
    Put64(header, libdeflate_crc32(0, entries.data(), entries.size()));
    TAtomicFile file(aFileName);
    file.Stream().Write(header.data(), header.size());
    file.Stream().Write(entries.data(), entries.size());
    file.Commit();
}

// The block table in aFileName when it was made from aBgzfFileName as it is now (same size and
// modification time) and is intact and consistent; nullptr otherwise.
std::shared_ptr<std::vector<TBgzfBlock>>
ReadBlockTable(const std::string& aFileName, const std::string& aBgzfFileName, int64_t& aTextSize)
{
    int64_t size = 0;
    int64_t timeNs = 0;
    if (!IdentityOf(aBgzfFileName, size, timeNs)) {
        return nullptr;
    }
    std::string bytes;
    try {
        TFileStream file(aFileName, TFileStream::TMode::Read);
        const int64_t length = file.Size();
        // At most one entry for every 28 bytes of the file (the smallest block).
        if (length < static_cast<int64_t>(BlockTableHeaderSize) ||
            length > static_cast<int64_t>(BlockTableHeaderSize) +
                         (size / 28 + 1) * static_cast<int64_t>(BlockTableEntrySize)) {
            return nullptr;
        }
        bytes.resize(static_cast<std::size_t>(length));
        if (file.ReadAt(0, bytes.data(), bytes.size()) != bytes.size()) {
            return nullptr;
        }
    } catch (const TFileError&) {
        return nullptr;
    }
    if (bytes.compare(0, sizeof BlockTableMagic, BlockTableMagic, sizeof BlockTableMagic) != 0) {
        return nullptr;
    }
    std::size_t at = sizeof BlockTableMagic;
    int64_t fileSize = 0;
    int64_t fileTimeNs = 0;
    int64_t textSize = 0;
    int64_t count = 0;
    int64_t crc = 0;
    Get64(bytes, at, fileSize);
    Get64(bytes, at, fileTimeNs);
    Get64(bytes, at, textSize);
    Get64(bytes, at, count);
    Get64(bytes, at, crc);
    if (fileSize != size || fileTimeNs != timeNs || count < 0 ||
        bytes.size() - BlockTableHeaderSize != static_cast<uint64_t>(count) * BlockTableEntrySize ||
        libdeflate_crc32(0, bytes.data() + BlockTableHeaderSize,
                         bytes.size() - BlockTableHeaderSize) != static_cast<uint64_t>(crc)) {
        return nullptr;
    }
    auto blocks = std::make_shared<std::vector<TBgzfBlock>>();
    blocks->reserve(static_cast<std::size_t>(count));
    int64_t fileEnd = 0;
    int64_t text = 0;
    for (int64_t i = 0; i < count; ++i) {
        int64_t position = 0;
        int64_t compressed = 0;
        int64_t length = 0;
        Get64(bytes, at, position);
        Get64(bytes, at, compressed);
        Get64(bytes, at, length);
        if (position < fileEnd || compressed < 26 ||
            compressed > static_cast<int64_t>(BgzfMaxBlock) || position > size - compressed ||
            length < 1 || length > static_cast<int64_t>(BgzfMaxBlock)) {
            return nullptr;
        }
        blocks->push_back(
            {position, text, static_cast<uint32_t>(compressed), static_cast<uint32_t>(length)});
        fileEnd = position + compressed;
        text += length;
    }
    if (text != textSize) {
        return nullptr;
    }
    aTextSize = textSize;
    return blocks;
}

// A BGZF file. Opening it looks only at its first block; its other blocks are found when reading
// needs them (PrepareRandomAccess, PrepareSequentialAccess), from the block table file or by
// walking their headers. Until then it reads as the gzip members it is, from the start.
class TBgzfText : public TSequenceText
{
public:
    explicit TBgzfText(std::shared_ptr<const TRawInput> aInput)
        : fInput(std::move(aInput))
    {
        fFileName = fInput->Name();
        fCompression = TCompression::Bgzf;
    }
    std::unique_ptr<TTextCursor> OpenCursor() const override
    {
        if (fGzip) {
            return fGzip->OpenCursor();
        }
        if (fBlocks) {
            return std::make_unique<TBgzfRandomCursor>(fInput, fBlocks);
        }
        return std::make_unique<TGzipCursor>(fInput, nullptr, nullptr);
    }
    std::unique_ptr<TTextCursor> OpenSequentialCursor() const override
    {
        if (fGzip) {
            return fGzip->OpenSequentialCursor();
        }
        if (fBlocks) {
            return std::make_unique<TBgzfReadAheadCursor>(fInput, fBlocks);
        }
        return std::make_unique<TGzipCursor>(fInput, nullptr, nullptr);
    }
    std::unique_ptr<TTextCursor> OpenRecordingCursor(TAccessPoints& aPoints) const override
    {
        return fGzip ? fGzip->OpenRecordingCursor(aPoints) : nullptr;
    }
    void PrepareSequentialAccess() override { FindBlocks(); }
    void PrepareRandomAccess(const std::string& aPointFileName, bool aSave) override
    {
        if (fBlocks) {
            return;
        }
        if (!fGzip && !aPointFileName.empty()) {
            int64_t textSize = 0;
            if (auto blocks = ReadBlockTable(aPointFileName, fFileName, textSize)) {
                fBlocks = std::move(blocks);
                fTextSize = textSize;
                return;
            }
        }
        FindBlocks();
        if (fGzip) {
            fGzip->PrepareRandomAccess(aPointFileName, aSave);
            fTextSize = fGzip->TextSize();
        } else if (aSave && !aPointFileName.empty()) {
            try {
                SaveBlockTable(aPointFileName);
            } catch (const TFileError&) {
                // A folder that cannot be written only costs the walk again next time.
            }
        }
    }
    void SaveBlockTable(const std::string& aPointFileName) const override
    {
        if (fBlocks && fFileSize >= 0) {
            WriteBlockTable(*fBlocks, fFileSize, fFileTimeNs, fTextSize, aPointFileName);
        }
    }

private:
    void FindBlocks()
    {
        if (fBlocks || fGzip) {
            return;
        }
        // The identity before the walk: a file that changes during it is no longer the one
        // described.
        int64_t size = -1;
        int64_t timeNs = 0;
        if (!IdentityOf(fFileName, size, timeNs) || size != fInput->Size()) {
            size = -1; // bytes in memory, or a file that changed since it was opened
        }
        auto blocks = WalkBgzfBlocks(*fInput);
        if (!blocks) {
            fGzip = std::make_shared<TGzipText>(fInput);
            fCompression = TCompression::Gzip;
            return;
        }
        fFileSize = size;
        fFileTimeNs = timeNs;
        fTextSize = blocks->empty() ? 0 : blocks->back().TextPosition + blocks->back().TextSize;
        fBlocks = std::move(blocks);
    }

    std::shared_ptr<const TRawInput> fInput;
    std::shared_ptr<const std::vector<TBgzfBlock>> fBlocks;
    // Set when a member turned out to be no BGZF block: the file is read as plain gzip.
    std::shared_ptr<TGzipText> fGzip;
    int64_t fFileSize = -1;
    int64_t fFileTimeNs = 0;
};

std::shared_ptr<const TRawInput>
OpenRawFile(const std::string& aFileName, bool aAllowPipe, bool& aIsStream)
{
    int handle;
    do {
        handle = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        const int error = errno;
        throw TFileError((error == ENOENT ? "Could not read or find file: " + aFileName
                                          : aFileName + ": cannot open: " + ErrnoText(error)));
    }
    struct stat info;
    if (::fstat(handle, &info) != 0) {
        const int error = errno;
        ::close(handle);
        throw TFileError(aFileName + ": cannot open: " + ErrnoText(error));
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(handle);
        throw TFileError(aFileName + ": cannot open: it is a folder");
    }
    aIsStream = !S_ISREG(info.st_mode);
    if (!aIsStream) {
        ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK);
        return std::make_shared<TFileInput>(aFileName, handle, static_cast<int64_t>(info.st_size));
    }
    if (!aAllowPipe) {
        ::close(handle);
        throw TFileError(aFileName +
                         ": is a pipe or device, not a file; a database must be a regular file "
                         "because it gets an index");
    }
    // Read once into memory; wait for the writer rather than spin.
    ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK);
    std::string bytes;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(handle, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(handle);
            throw TFileError(aFileName + ": read error: " + ErrnoText(error));
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(handle);
    return std::make_shared<TMemoryInput>(std::move(bytes), aFileName);
}

std::shared_ptr<TSequenceText> TextOf(std::shared_ptr<const TRawInput> aInput)
{
    unsigned char magic[2] = {0, 0};
    if (aInput->ReadAt(0, magic, 2) == 2 && magic[0] == 0x1F && magic[1] == 0x8B) {
        // The first block decides; the others are walked when reading needs them.
        std::vector<unsigned char> header(12 + 65535);
        std::size_t got = aInput->ReadAt(0, header.data(), 12);
        if (got == 12) {
            got += aInput->ReadAt(12, header.data() + 12, Le16(header.data() + 10));
        }
        uint32_t headerSize = 0;
        if (BgzfBlockSize(header.data(), got, headerSize) != 0) {
            return std::make_shared<TBgzfText>(std::move(aInput));
        }
        return std::make_shared<TGzipText>(std::move(aInput));
    }
    return std::make_shared<TPlainText>(std::move(aInput));
}

TOpenedText Inspect(std::shared_ptr<TSequenceText> aText)
{
    TOpenedText opened;
    auto cursor = aText->OpenCursor();
    unsigned char mark[3] = {0, 0, 0};
    std::size_t got = 0;
    while (got < 3) {
        const std::size_t n = cursor->Read(reinterpret_cast<char*>(mark) + got, 3 - got);
        if (n == 0) {
            break;
        }
        got += n;
    }
    if (got == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) {
        opened.Encoding = TTextEncoding::UTF8;
        opened.TextStart = 3;
    } else if (got >= 2 && mark[0] == 0xFE && mark[1] == 0xFF) {
        opened.Encoding = TTextEncoding::UTF16BE;
        opened.TextStart = 2;
    } else if (got >= 2 && mark[0] == 0xFF && mark[1] == 0xFE) {
        opened.Encoding = TTextEncoding::UTF16LE;
        opened.TextStart = 2;
    }
    cursor->Seek(opened.TextStart);
    std::unique_ptr<TUtf16Source> utf16;
    TByteSource* source = cursor.get();
    if (opened.Encoding == TTextEncoding::UTF16BE || opened.Encoding == TTextEncoding::UTF16LE) {
        utf16 = std::make_unique<TUtf16Source>(*cursor, opened.Encoding == TTextEncoding::UTF16BE);
        source = utf16.get();
    }
    // The first non-empty line decides; only its first byte is needed.
    char first = 0;
    bool found = false;
    char buffer[4096];
    for (;;) {
        const std::size_t n = source->Read(buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        const char* end = buffer + n;
        const char* at = std::find_if(static_cast<const char*>(buffer), end,
                                      [](char c) { return c != '\n' && c != '\r'; });
        if (at != end) {
            first = *at;
            found = true;
            break;
        }
    }
    opened.Type = found && first == '>' ? "FASTA" : found && first == '@' ? "FASTQ" : "Unknown";
    opened.Text = std::move(aText);
    return opened;
}

} // namespace

std::string AccessPointFileNameOf(const std::string& aIndexFileName)
{
    return ChangeFileExt(aIndexFileName, ".kvgzi");
}

std::vector<unsigned char> WindowOf(const TAccessPoints& aPoints, const TAccessPoint& aPoint)
{
    if (!aPoint.Window.empty() || aPoint.WindowOffset < 0 || !aPoints.WindowFile) {
        return aPoint.Window;
    }
    std::vector<unsigned char> window(aPoint.WindowLength);
    if (aPoints.WindowFile->ReadAt(aPoint.WindowOffset, window.data(), window.size()) !=
            window.size() ||
        libdeflate_crc32(0, window.data(), window.size()) != aPoint.WindowCrc) {
        throw TFormatError("an access point of a gzip file is damaged (text position " +
                           std::to_string(aPoint.TextPosition) + "); delete its .kvgzi file");
    }
    return window;
}

// The file: magic, file size, modification time (ns), text size, point count; per point its text
// position, file position, bits, window length and CRC-32 (8 bytes each, little-endian); then
// the windows one after another.
void SaveAccessPoints(const TAccessPoints& aPoints, const std::string& aFileName)
{
    std::string table(PointMagic, sizeof PointMagic);
    Put64(table, aPoints.FileSize);
    Put64(table, aPoints.FileTimeNs);
    Put64(table, aPoints.TextSize);
    Put64(table, static_cast<int64_t>(aPoints.Points.size()));
    // Points made by a pass hold their windows; points loaded from a file read them from there.
    std::vector<unsigned char> loaded;
    const auto windowOf = [&](const TAccessPoint& aPoint) -> const std::vector<unsigned char>& {
        if (!aPoint.Window.empty()) {
            return aPoint.Window;
        }
        loaded = WindowOf(aPoints, aPoint);
        return loaded;
    };
    for (const TAccessPoint& point : aPoints.Points) {
        const std::vector<unsigned char>& window = windowOf(point);
        Put64(table, point.TextPosition);
        Put64(table, point.FilePosition);
        Put64(table, point.Bits);
        Put64(table, static_cast<int64_t>(window.size()));
        Put64(table, static_cast<int64_t>(libdeflate_crc32(0, window.data(), window.size())));
    }
    TAtomicFile file(aFileName);
    file.Stream().Write(table.data(), table.size());
    for (const TAccessPoint& point : aPoints.Points) {
        const std::vector<unsigned char>& window = windowOf(point);
        file.Stream().Write(window.data(), window.size());
    }
    file.Commit();
}

std::unique_ptr<TAccessPoints> LoadAccessPoints(const std::string& aFileName,
                                                const std::string& aGzipFileName)
{
    constexpr std::size_t HeaderSize = sizeof PointMagic + 4 * 8;
    constexpr std::size_t EntrySize = 5 * 8;
    struct stat info;
    if (::stat(aGzipFileName.c_str(), &info) != 0 ||
        GetFileSize(aFileName) < static_cast<int64_t>(HeaderSize)) {
        return nullptr;
    }
    auto points = std::make_unique<TAccessPoints>();
    std::string bytes(HeaderSize, '\0');
    int64_t fileSize = 0;
    try {
        points->WindowFile = std::make_shared<TFileStream>(aFileName, TFileStream::TMode::Read);
        fileSize = points->WindowFile->Size();
        if (points->WindowFile->ReadAt(0, bytes.data(), bytes.size()) != bytes.size()) {
            return nullptr;
        }
    } catch (const TFileError&) {
        return nullptr;
    }
    if (bytes.compare(0, sizeof PointMagic, PointMagic, sizeof PointMagic) != 0) {
        return nullptr;
    }
    std::size_t at = sizeof PointMagic;
    int64_t count = 0;
    if (!Get64(bytes, at, points->FileSize) || !Get64(bytes, at, points->FileTimeNs) ||
        !Get64(bytes, at, points->TextSize) || !Get64(bytes, at, count) ||
        points->FileSize != static_cast<int64_t>(info.st_size) ||
        points->FileTimeNs !=
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec ||
        count < 0 ||
        count > (fileSize - static_cast<int64_t>(HeaderSize)) / static_cast<int64_t>(EntrySize)) {
        return nullptr;
    }
    bytes.resize(static_cast<std::size_t>(count) * EntrySize);
    try {
        if (points->WindowFile->ReadAt(static_cast<int64_t>(HeaderSize), bytes.data(),
                                       bytes.size()) != bytes.size()) {
            return nullptr;
        }
    } catch (const TFileError&) {
        return nullptr;
    }
    at = 0;
    int64_t lastText = 0;
    int64_t windowAt = static_cast<int64_t>(HeaderSize + bytes.size());
    for (int64_t i = 0; i < count; ++i) {
        TAccessPoint point;
        int64_t bits = 0;
        int64_t windowSize = 0;
        int64_t crc = 0;
        if (!Get64(bytes, at, point.TextPosition) || !Get64(bytes, at, point.FilePosition) ||
            !Get64(bytes, at, bits) || !Get64(bytes, at, windowSize) || !Get64(bytes, at, crc) ||
            bits < 0 || bits > 7 || windowSize <= 0 ||
            windowSize > static_cast<int64_t>(WindowSize) || windowSize > point.TextPosition ||
            windowSize > fileSize - windowAt || point.TextPosition <= lastText ||
            point.FilePosition < 1 || point.FilePosition > points->FileSize) {
            return nullptr;
        }
        point.Bits = static_cast<int>(bits);
        point.WindowOffset = windowAt;
        point.WindowLength = static_cast<uint32_t>(windowSize);
        point.WindowCrc = static_cast<uint32_t>(crc);
        windowAt += windowSize;
        lastText = point.TextPosition;
        points->Points.push_back(std::move(point));
    }
    return points;
}

bool IsStreamFile(const std::string& aFileName)
{
    struct stat info;
    return ::stat(aFileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
           !S_ISDIR(info.st_mode);
}

TOpenedText OpenSequenceFile(const std::string& aFileName, bool aAllowPipe)
{
    bool isStream = false;
    auto input = OpenRawFile(aFileName, aAllowPipe, isStream);
    return Inspect(TextOf(std::move(input)));
}

TOpenedText OpenSequenceBytes(std::string aBytes, const std::string& aName)
{
    return Inspect(TextOf(std::make_shared<TMemoryInput>(std::move(aBytes), aName)));
}
