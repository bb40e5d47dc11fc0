// Opening an existing index (header, directory and its checks), warm and with the index file's
// pages dropped from the page cache first; and a spot check that record positions beyond 2 GiB
// come back whole. Used by index_bench.sh.
//
//   index_open_bench DATABASE [REPEATS]

#include "query/KV_DBIndexReader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Asks the kernel to forget the cached pages of aFileName (only this file).
void DropFromCache(const std::string& aFileName)
{
    const int handle = ::open(aFileName.c_str(), O_RDONLY);
    if (handle >= 0) {
        ::fdatasync(handle);
        ::posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED);
        ::close(handle);
    }
}

double OpenMilliseconds(const std::string& aDatabase)
{
    const auto started = std::chrono::steady_clock::now();
    TDBIndexReader reader(aDatabase);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

double Median(std::vector<double> aValues)
{
    std::sort(aValues.begin(), aValues.end());
    return aValues[aValues.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: index_open_bench DATABASE [REPEATS]\n");
        return 2;
    }
    const std::string database = argv[1];
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    if (!IndexIsCurrent(database)) {
        std::fprintf(stderr, "index_open_bench: %s has no up-to-date index\n", database.c_str());
        return 1;
    }
    try {
        std::vector<double> warm;
        std::vector<double> cold;
        for (int i = 0; i < repeats; ++i) {
            warm.push_back(OpenMilliseconds(database));
        }
        for (int i = 0; i < std::min(repeats, 5); ++i) {
            DropFromCache(IndexFileNameOf(database));
            cold.push_back(OpenMilliseconds(database));
        }

        // The last record's position, read back from the database: a '>' must stand there.
        TDBIndexReader reader(database);
        const int64_t last = reader.GetFilePosition(reader.SequenceCount - 1);
        char marker = 0;
        const int handle = ::open(database.c_str(), O_RDONLY);
        const bool found = handle >= 0 && ::pread(handle, &marker, 1, last) == 1 && marker == '>';
        if (handle >= 0) {
            ::close(handle);
        }
        std::printf("open warm median %.2f ms max %.2f ms; cold median %.2f ms; "
                    "sequences %u; last position %lld (%s 2 GiB) %s\n",
                    Median(warm), *std::max_element(warm.begin(), warm.end()), Median(cold),
                    reader.SequenceCount, static_cast<long long>(last),
                    last >= (int64_t{1} << 31) ? "beyond" : "below",
                    found ? "points at a header" : "DOES NOT POINT AT A HEADER");
        return found ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "index_open_bench: %s\n", e.what());
        return 1;
    }
}
