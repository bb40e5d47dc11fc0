#include "cli/CliSplit.h"

#include "cli/CliShards.h"
#include "cli/CliSignals.h"
#include "platform/KV_Platform.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SequenceRecords.h"
#include "sequence/KV_SequenceSource.h"
#include "sequence/KV_SequentialFileReader.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

struct TSplitOptions
{
    int64_t Parts = 0;
    std::string Folder;
    std::string Database;
};

// A look for a record start near a cut reads at most this far.
constexpr std::size_t MaxLookAhead = 8 << 20;

class THandle
{
public:
    explicit THandle(int aHandle)
        : fHandle(aHandle)
    {
    }
    ~THandle()
    {
        if (fHandle >= 0) {
            ::close(fHandle);
        }
    }
    THandle(THandle&& aOther) noexcept
        : fHandle(aOther.Release())
    {
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    THandle& operator=(THandle&&) = delete;
    int Get() const { return fHandle; }
    int Release() { return std::exchange(fHandle, -1); }

private:
    int fHandle;
};

[[noreturn]] void Fail(const std::string& aName, const char* aWhat, int aError)
{
    throw TFileError(aName + ": " + aWhat + ": " + std::strerror(aError));
}

// The byte of the database where part aK + 1 may begin at the earliest (aK = 1 .. aParts - 1):
// aK / aParts of its size.
int64_t CutTarget(int64_t aBytes, int64_t aParts, int64_t aK)
{
    return aBytes / aParts * aK + aBytes % aParts * aK / aParts;
}

// Up to aCount bytes at aOffset; fewer only at the end of the file.
std::string ReadAt(int aHandle, const std::string& aName, int64_t aOffset, std::size_t aCount)
{
    std::string bytes(aCount, '\0');
    std::size_t done = 0;
    while (done < aCount) {
        const ssize_t got = ::pread(aHandle, bytes.data() + done, aCount - done,
                                    static_cast<off_t>(aOffset + static_cast<int64_t>(done)));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            Fail(aName, "cannot read", errno);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// Where the record grammar of aType would plausibly begin a record at or after aFrom: for FASTA a
// line that starts with ">", for FASTQ a line that starts with "@" and is followed by a sequence
// line, a "+" line and a quality line as long as the sequence line. -1 when none lies within
// MaxLookAhead. Only a guess: FASTQ quality lines may look like headers, a wrapped FASTQ record
// has no such four lines, and the first record of the file is no cut. The count of the part
// before the cut tells where the cut really lies.
int64_t GuessRecordStart(int aHandle,
                         const std::string& aName,
                         const std::string& aType,
                         int64_t aFrom,
                         int64_t aFileSize)
{
    // One byte before aFrom tells whether aFrom starts a line.
    const int64_t windowStart = aFrom > 0 ? aFrom - 1 : 0;
    for (std::size_t window = 1 << 16;; window *= 2) {
        const std::string bytes = ReadAt(aHandle, aName, windowStart, window);
        const bool atEnd = windowStart + static_cast<int64_t>(bytes.size()) >= aFileSize;
        const char* data = bytes.data();
        for (std::size_t at = static_cast<std::size_t>(aFrom - windowStart); at < bytes.size();
             ++at) {
            const char marker = aType == "FASTA" ? '>' : '@';
            const void* hit = std::memchr(data + at, marker, bytes.size() - at);
            if (!hit) {
                break;
            }
            at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
            const bool lineStart =
                at + windowStart == 0 || data[at - 1] == '\n' || data[at - 1] == '\r';
            if (!lineStart) {
                continue;
            }
            if (aType == "FASTA") {
                return windowStart + static_cast<int64_t>(at);
            }
            TMemoryLines lines(data, bytes.size(), atEnd);
            lines.MoveTo(at);
            std::string_view header;
            std::string_view sequence;
            std::string_view separator;
            std::string_view quality;
            const bool fourLines = lines.ReadLine(header) && lines.ReadLine(sequence) &&
                                   lines.ReadLine(separator) && lines.ReadLine(quality);
            if (lines.Incomplete()) {
                break;
            }
            if (fourLines && !separator.empty() && separator[0] == '+' &&
                quality.size() == sequence.size()) {
                return windowStart + static_cast<int64_t>(at);
            }
        }
        if (atEnd || window >= MaxLookAhead) {
            return -1;
        }
    }
}

struct TPartCount
{
    int64_t Records = 0;
    int64_t Bases = 0;
    // Where the record after the part begins; -1 when the part runs to the end of the file.
    int64_t Next = -1;
};

// Reads the records of aText from aFrom, where a record begins, with the reader the indexer uses,
// up to the first record that begins at or after aTarget (to the end when aTarget < 0). Records
// are counted as the indexer counts them, so that the record numbers and byte positions of a part
// add up to those of the whole file.
TPartCount CountRecords(const TOpenedText& aText, int64_t aFrom, int64_t aTarget)
{
    TOpenedText text = aText;
    // The reader begins at TextStart and counts positions from there.
    text.TextStart = std::max<int64_t>(aFrom, aText.TextStart);
    TSequentialSequenceFileReader reader(std::move(text));
    TPartCount count;
    TSimpleSequenceSample sample;
    do {
        sample = {};
        count.Next = reader.ReadSample(sample);
        ++count.Records;
        count.Bases += static_cast<int64_t>(sample.SSSeq.size());
    } while (count.Next >= 0 && (aTarget < 0 || count.Next < aTarget));
    return count;
}

// Runs aWork(0) ... aWork(aCount - 1) on as many threads as there are cores; the first exception
// is thrown once all have ended.
template <class TWork> void RunParallel(std::size_t aCount, const TWork& aWork)
{
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto worker = [&] {
        for (std::size_t i = next++; i < aCount; i = next++) {
            try {
                aWork(i);
            } catch (...) {
                std::lock_guard lock(failureLock);
                if (!failure) {
                    failure = std::current_exception();
                }
                next = aCount;
            }
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(aCount, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        pool.emplace_back(worker);
    }
    worker();
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Where the parts may begin: part k + 1 at the first record that begins at or after
// CutTarget(k), and every part holds a record at least. Guessed from the bytes around the
// targets (-1: no guess), so that the parts can be counted, and copied, at once; CountParts
// finds the true starts.
std::vector<int64_t> GuessStarts(const std::string& aDatabase,
                                 const TOpenedText& aText,
                                 int aHandle,
                                 int64_t aBytes,
                                 std::size_t aParts)
{
    std::vector<int64_t> starts(aParts, -1);
    starts[0] = 0;
    for (std::size_t k = 1; k < aParts; ++k) {
        const int64_t from =
            std::max(CutTarget(aBytes, static_cast<int64_t>(aParts), static_cast<int64_t>(k)),
                     starts[k - 1] + 1);
        starts[k] = GuessRecordStart(aHandle, aDatabase, aText.Type, from, aBytes);
        if (starts[k] < 0) {
            break;
        }
    }
    return starts;
}

// The manifest of the parts (without file names): every part with a guessed start is counted
// from there, on all cores; counting a part from its true start tells where the next part truly
// begins, and a part whose guessed start was wrong is counted again from there.
TShardManifest CountParts(const std::string& aDatabase,
                          const TOpenedText& aText,
                          int64_t aBytes,
                          std::vector<int64_t> aStarts)
{
    const std::size_t parts = aStarts.size();
    const auto target = [&](std::size_t aPart) {
        return aPart + 1 < parts
                   ? CutTarget(aBytes, static_cast<int64_t>(parts), static_cast<int64_t>(aPart) + 1)
                   : int64_t{-1};
    };
    std::vector<TPartCount> counts(parts);
    RunParallel(parts, [&](std::size_t aPart) {
        if (aStarts[aPart] >= 0) {
            counts[aPart] = CountRecords(aText, aStarts[aPart], target(aPart));
        }
    });

    TShardManifest manifest;
    manifest.Original = ExpandFileName(aDatabase);
    manifest.Bytes = aBytes;
    for (std::size_t k = 0; k < parts; ++k) {
        if (k > 0) {
            const int64_t start = counts[k - 1].Next;
            if (start < 0) {
                throw TFormatError(aDatabase + ": " + std::to_string(manifest.Records) +
                                   " records cannot make " + std::to_string(parts) + " parts");
            }
            if (start != aStarts[k]) {
                aStarts[k] = start;
                counts[k] = CountRecords(aText, start, target(k));
            }
        }
        TShardPart part;
        part.Offset = aStarts[k];
        part.FirstId = manifest.Records;
        part.Records = counts[k].Records;
        part.Bytes = (k + 1 < parts ? counts[k].Next : aBytes) - part.Offset;
        manifest.Records += part.Records;
        manifest.Bases += counts[k].Bases;
        manifest.Parts.push_back(part);
    }
    return manifest;
}

// Copies aBytes bytes at aOffset of aFrom to aTo at its file position: in the kernel where it
// can, through a buffer where it cannot (another file system, an old kernel).
void CopyRange(int aFrom,
               const std::string& aFromName,
               int64_t aOffset,
               int aTo,
               const std::string& aToName,
               int64_t aBytes)
{
    bool inKernel = true;
    std::string buffer;
    loff_t at = aOffset;
    while (aBytes > 0) {
        const auto want = static_cast<std::size_t>(std::min<int64_t>(aBytes, 1 << 30));
        ssize_t done = 0;
        if (inKernel) {
            done = ::copy_file_range(aFrom, &at, aTo, nullptr, want, 0);
            if (done < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                             errno == EOPNOTSUPP || errno == EBADF)) {
                inKernel = false;
                continue;
            }
            if (done < 0 && errno != EINTR) {
                Fail(aToName, "cannot write", errno);
            }
        } else {
            buffer.resize(std::min<std::size_t>(want, 1 << 20));
            done = ::pread(aFrom, buffer.data(), buffer.size(), at);
            if (done < 0 && errno != EINTR) {
                Fail(aFromName, "cannot read", errno);
            }
            for (ssize_t put = 0; put < done;) {
                const ssize_t written =
                    ::write(aTo, buffer.data() + put, static_cast<std::size_t>(done - put));
                if (written < 0 && errno != EINTR) {
                    Fail(aToName, "cannot write", errno);
                }
                put += std::max<ssize_t>(written, 0);
            }
            at += std::max<ssize_t>(done, 0);
        }
        if (done == 0) {
            throw TFileError(aFromName + ": cannot read: the file changed while it was split");
        }
        aBytes -= std::max<ssize_t>(done, 0);
    }
}

// The files of one split: each written under a temporary name beside its final one; Sync syncs
// each once, Commit renames them all and syncs the folder once. Temporary files are removed
// unless committed, and by the signal watchdog when the program is interrupted.
class TSplitFiles
{
public:
    TSplitFiles(std::string aFolder, const struct stat& aDatabase, std::string aDatabaseName)
        : fFolder(std::move(aFolder))
        , fDatabase(aDatabase)
        , fDatabaseName(std::move(aDatabaseName))
    {
    }
    ~TSplitFiles()
    {
        for (const TFile& file : fFiles) {
            if (!file.Renamed) {
                ::unlink(file.Temp.c_str());
                RemoveInterruptCleanupFile(file.Temp);
            }
        }
    }
    TSplitFiles(const TSplitFiles&) = delete;
    TSplitFiles& operator=(const TSplitFiles&) = delete;

    // Adds aFileName (in the folder) as file number Count(). Throws TFileError when it would
    // replace the database itself.
    void Add(const std::string& aFileName)
    {
        TFile file;
        file.Final = fFolder + "/" + aFileName;
        file.Temp = file.Final + ".tmp-" + std::to_string(::getpid());
        struct stat existing;
        if (::stat(file.Final.c_str(), &existing) == 0 && existing.st_dev == fDatabase.st_dev &&
            existing.st_ino == fDatabase.st_ino) {
            throw TFileError("-d " + file.Final + " is " + fDatabaseName +
                             ", the database being split; choose another folder");
        }
        AddInterruptCleanupFile(file.Temp);
        fFiles.push_back(std::move(file));
    }
    std::size_t Count() const { return fFiles.size(); }
    const std::string& Name(std::size_t aFile) const { return fFiles[aFile].Final; }

    // The temporary file of file aFile, empty and open for writing. Files added before may be
    // opened from several threads at once.
    THandle Open(std::size_t aFile) const
    {
        int handle = -1;
        do {
            handle =
                ::open(fFiles[aFile].Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (handle < 0 && errno == EINTR);
        if (handle < 0) {
            Fail(fFiles[aFile].Final, "cannot create", errno);
        }
        return THandle(handle);
    }

    // Closes aHandle of file aFile once the kernel has begun to write it to disk.
    void Close(std::size_t aFile, THandle& aHandle) const
    {
        ::sync_file_range(aHandle.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (::close(aHandle.Release()) != 0 && errno != EINTR) {
            Fail(fFiles[aFile].Final, "cannot write", errno);
        }
    }

    // Syncs every file, each once: the disk wrote most of them while later ones were written.
    void Sync() const
    {
        for (const TFile& file : fFiles) {
            const int handle = ::open(file.Temp.c_str(), O_RDONLY | O_CLOEXEC);
            if (handle < 0 || ::fsync(handle) != 0) {
                const int error = errno;
                if (handle >= 0) {
                    ::close(handle);
                }
                Fail(file.Final, "cannot write", error);
            }
            ::close(handle);
        }
    }

    void Commit()
    {
        for (TFile& file : fFiles) {
            if (::rename(file.Temp.c_str(), file.Final.c_str()) != 0) {
                Fail(file.Final, "cannot replace", errno);
            }
            file.Renamed = true;
            RemoveInterruptCleanupFile(file.Temp);
        }
        const int folder = ::open(fFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }

private:
    struct TFile
    {
        std::string Final;
        std::string Temp;
        bool Renamed = false;
    };
    std::string fFolder;
    struct stat fDatabase;
    std::string fDatabaseName;
    std::vector<TFile> fFiles;
};

// Cuts aDatabase into aParts parts in aFolder with their manifest. The parts are copied from
// their guessed starts while they are counted; a part whose true bounds differ is copied again.
void Split(const std::string& aDatabase,
           const TOpenedText& aText,
           int aHandle,
           const struct stat& aInfo,
           const std::string& aFolder,
           std::size_t aParts)
{
    // NAME.EXT gives NAME.part1.EXT ...: each part keeps its own index file, as the index name
    // replaces the last extension.
    const std::string name = ExtractFileName(aDatabase);
    const std::size_t dot = name.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : ".seq";
    TSplitFiles files(aFolder, aInfo, aDatabase);
    for (std::size_t k = 0; k < aParts; ++k) {
        files.Add(stem + ".part" + std::to_string(k + 1) + extension);
    }
    files.Add(name + ".shards");

    const int64_t bytes = aInfo.st_size;
    const std::vector<int64_t> guessed = GuessStarts(aDatabase, aText, aHandle, bytes, aParts);
    // The bytes each part file holds: [first, second) of the database.
    std::vector<std::pair<int64_t, int64_t>> copied(aParts, {-1, -1});
    const auto copy = [&](std::size_t aPart, int64_t aFrom, int64_t aTo) {
        THandle out = files.Open(aPart);
        CopyRange(aHandle, aDatabase, aFrom, out.Get(), files.Name(aPart), aTo - aFrom);
        files.Close(aPart, out);
        copied[aPart] = {aFrom, aTo};
    };
    std::exception_ptr copyFailure;
    std::thread copier([&] {
        try {
            for (std::size_t k = 0; k < aParts; ++k) {
                const int64_t to = k + 1 < aParts ? guessed[k + 1] : bytes;
                if (guessed[k] < 0 || to < 0) {
                    break;
                }
                copy(k, guessed[k], to);
            }
        } catch (...) {
            copyFailure = std::current_exception();
        }
    });
    TShardManifest manifest;
    try {
        manifest = CountParts(aDatabase, aText, bytes, guessed);
    } catch (...) {
        copier.join();
        throw;
    }
    copier.join();
    if (copyFailure) {
        std::rethrow_exception(copyFailure);
    }
    for (std::size_t k = 0; k < aParts; ++k) {
        TShardPart& part = manifest.Parts[k];
        part.FileName = ExtractFileName(files.Name(k));
        if (copied[k] != std::pair(part.Offset, part.Offset + part.Bytes)) {
            copy(k, part.Offset, part.Offset + part.Bytes);
        }
    }
    const std::string text = FormatManifest(manifest);
    THandle out = files.Open(aParts);
    for (std::size_t put = 0; put < text.size();) {
        const ssize_t written = ::write(out.Get(), text.data() + put, text.size() - put);
        if (written < 0 && errno != EINTR) {
            Fail(files.Name(aParts), "cannot write", errno);
        }
        put += static_cast<std::size_t>(std::max<ssize_t>(written, 0));
    }
    files.Close(aParts, out);
    files.Sync();
    files.Commit();
}

int RunSplit(const TSplitOptions& aOptions)
{
    try {
        if (!FileExists(aOptions.Database)) {
            throw TFileError("Could not read or find file: " + aOptions.Database);
        }
        std::string folder = aOptions.Folder;
        if (folder.empty()) {
            const std::string name = ExpandFileName(aOptions.Database);
            folder = name.substr(0, name.find_last_of('/'));
        }
        // Parts are cut from the file's bytes, so its records must lie there as they are read.
        {
            std::ifstream in(aOptions.Database, std::ios::binary);
            char magic[2] = {};
            if (in.read(magic, 2) && magic[0] == '\x1f' && magic[1] == '\x8b') {
                throw TFormatError(aOptions.Database +
                                   ": a gzip-compressed database cannot be split; "
                                   "decompress it first");
            }
        }
        const TOpenedText text = OpenSequenceFile(aOptions.Database);
        if (text.Type != "FASTA" && text.Type != "FASTQ") {
            throw TFormatError(aOptions.Database + ": no FASTA or FASTQ records");
        }
        if (text.Encoding == TTextEncoding::UTF16BE || text.Encoding == TTextEncoding::UTF16LE) {
            throw TFormatError(aOptions.Database +
                               ": a UTF-16 database cannot be split; convert it to UTF-8 first");
        }
        THandle in(::open(aOptions.Database.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info;
        if (in.Get() < 0 || ::fstat(in.Get(), &info) != 0) {
            Fail(aOptions.Database, "cannot read", errno);
        }
        Split(aOptions.Database, text, in.Get(), info, folder,
              static_cast<std::size_t>(aOptions.Parts));
    } catch (const std::exception& e) {
        std::cerr << "varnelle-cli: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

void AddSplitCommand(CLI::App& aApp)
{
    auto options = std::make_shared<TSplitOptions>();
    CLI::App* command = aApp.add_subcommand(
        "split", "Cut a database at record boundaries into parts for searches on many machines");
    command->add_option("--parts", options->Parts, "Number of parts")
        ->required()
        ->type_name("N")
        ->check(CLI::Range(int64_t{1}, int64_t{100000}));
    command
        ->add_option("-d,--dir", options->Folder,
                     "Write the parts and the manifest to DIR (default: beside the database)")
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory);
    command->add_option("DB", options->Database, "FASTA or FASTQ database")
        ->required()
        ->type_name("FILE");
    command->callback([options] {
        const int code = RunSplit(*options);
        if (code != 0) {
            throw CLI::RuntimeError(code);
        }
    });
}
