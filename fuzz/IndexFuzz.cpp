/*
 * Builds one small FASTA database and its index once per process, then for each input overwrites
 * that index file and reads everything back through TDBIndexReader. TFixture owns the temporary
 * folder, the untouched index bytes and the region boundaries taken from the index header. Patched
 * maps each four-byte patch head onto one of those regions. ReadEverything reads every directory
 * slot, block and record position and aborts on any inconsistency, while FuzzIndexBytes turns the
 * reader's TIndexError and TFileError into a false result. The index file is shared state
 * rewritten on every call.
 */
#include "IndexFuzz.h"

#include "index/KV_DBIndexer.h"
#include "query/KV_DBIndexReader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utime.h>
#include <vector>

namespace {

// The database, its index as the builder wrote it, and the parts of that index.
struct TFixture
{
    std::filesystem::path Folder;
    std::string Database;
    std::string IndexFile;
    std::string Index;
    // A patch for region r lands between Regions[r-1] (or 0 for r = 0) and Regions[r]; Regions[4]
    // lets region 4 write up to 64 bytes past the real end, which grows the file.
    int64_t Regions[5] = {}; // start of the position table, directory, blocks; the end; + 64

    TFixture()
    {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                               ? "/dev/shm"
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "varnelle-index-fuzz-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place; without a folder nothing can be fuzzed, so the
        // process stops.
        if (!::mkdtemp(pattern.data())) {
            std::abort();
        }
        Folder = pattern;
        Database = (Folder / "db.fa").string();
        {
            std::ofstream out(Database, std::ios::binary);
            // A fixed starting state gives the same twelve records, 30 to 217 bases long, in every
            // process, and so the same index and regions.
            uint32_t state = 12345;
            for (int record = 0; record < 12; ++record) {
                out << ">read" << record << " sample\n";
                const int length = 30 + record * 17;
                for (int i = 0; i < length; ++i) {
                    state = state * 1103515245 + 12345;
                    out << "ACGT"[(state >> 16) & 3];
                }
                out << '\n';
            }
        }
        // Old enough that an index written now is never older.
        const utimbuf old{1, 1};
        ::utime(Database.c_str(), &old);
        TKVIndex builder;
        builder.AddDatabase(Database);
        builder.Start();
        IndexFile = IndexFileNameOf(Database);
        // Without its fingerprint the index answers by its time stamp alone, so a damaged index
        // is read, not rebuilt.
        std::filesystem::remove(FingerprintFileNameOf(Database));
        std::ifstream in(IndexFile, std::ios::binary);
        Index.assign(std::istreambuf_iterator<char>(in), {});
        TFileStream stream(IndexFile, TFileStream::TMode::Read);
        // Read from the file just written, so the part offsets match the bytes kept in Index.
        const TIndexHeader header = ReadIndexHeader(stream, stream.Size());
        Regions[0] = header.OffsetPart2();
        Regions[1] = header.OffsetPart3();
        Regions[2] = header.OffsetPart4();
        Regions[3] = static_cast<int64_t>(Index.size());
        Regions[4] = Regions[3] + 64;
    }

    ~TFixture()
    {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }

    // The index with the patches of aData applied.
    std::string Patched(const uint8_t* aData, std::size_t aSize) const
    {
        std::string bytes = Index;
        std::size_t at = 0;
        while (at + 4 <= aSize) {
            // A patch head is four bytes: region (modulo 6), a little-endian 16-bit offset, and a
            // length. For example 03 10 00 05 writes the next five bytes 16 bytes into the blocks,
            // the offset wrapped by the block region's size.
            const int region = aData[at] % 6;
            const int64_t offset = aData[at + 1] | aData[at + 2] << 8;
            std::size_t length = aData[at + 3];
            at += 4;
            // A length past the input's end is cut to what is left, so the last patch may be
            // short.
            length = std::min(length, aSize - at);
            if (region == 5) {
                // Cut the file short.
                bytes.resize(static_cast<std::size_t>(
                    std::max<int64_t>(0, Regions[3] - 1 - offset % Regions[3])));
                at += length;
                continue;
            }
            const int64_t first = region == 0 ? 0 : Regions[region - 1];
            // At least 1, so the modulo below never divides by zero when a region is empty.
            const int64_t span = std::max<int64_t>(Regions[region] - first, 1);
            const auto position = static_cast<std::size_t>(first + offset % span);
            // After a cut, or in region 4, the position can lie past the end; the space in between
            // is filled with zero bytes.
            if (bytes.size() < position + length) {
                bytes.resize(position + length, '\0');
            }
            std::copy(aData + at, aData + at + length, bytes.begin() + static_cast<long>(position));
            at += length;
        }
        return bytes;
    }
};

void Check(bool aCondition)
{
    if (!aCondition) {
        std::abort();
    }
}

void ReadEverything(const std::string& aDatabase)
{
    TDBIndexReader reader(aDatabase);
    TIndexColArray entries;
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < IndexDirectoryLength; ++k) {
        const uint32_t expected = reader.Directory()[k].count;
        if (expected == 0) {
            continue;
        }
        uint32_t count = 0;
        reader.GetKmers(static_cast<uint16_t>(k), count, entries);
        // A block must yield exactly as many entries as its directory entry promises.
        Check(count == expected);
        for (uint32_t i = 0; i < count; ++i) {
            Check(entries[i].ID < reader.SequenceCount && entries[i].Offset > 0);
            ids.push_back(entries[i].ID);
        }
    }
    // Sorted, deduplicated IDs let the batch lookup be compared with single lookups, and they
    // require strictly rising positions.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<int64_t> positions(ids.size());
    reader.GetFilePositions(ids, positions);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Check(positions[i] == reader.GetFilePosition(ids[i]));
        Check(i == 0 || positions[i] > positions[i - 1]);
    }
}

} // namespace

bool FuzzIndexBytes(const uint8_t* aData, std::size_t aSize)
{
    // Built on the first call and reused; its destructor removes the folder at process exit.
    static const TFixture fixture;
    if (aSize == 0) {
        return false;
    }
    // Even first byte: the rest is the whole index file. Odd: the rest are patches over the real
    // index.
    const std::string bytes = aData[0] % 2 == 0
                                  ? std::string(reinterpret_cast<const char*>(aData) + 1, aSize - 1)
                                  : fixture.Patched(aData + 1, aSize - 1);
    {
        // Truncation matters: a shorter input must not keep the tail of an earlier, longer file.
        std::ofstream out(fixture.IndexFile, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Only the reader's two rejection errors count as a refusal. Other exceptions are not caught
    // here, and Check aborts.
    try {
        ReadEverything(fixture.Database);
        return true;
    } catch (const TIndexError&) {
    } catch (const TFileError&) {
    }
    return false;
}
