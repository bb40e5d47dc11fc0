// Cost of fetching the records of a database by position, as the search fetches its candidates:
// in file order, in batches of 256. Every STEP-th record is fetched (default 3, about the share of
// reads that a 5 kb query makes candidates), ROUNDS times; beside it, a copy of the same records'
// bytes from memory. Prints nanoseconds per record of both and their ratio. For a compressed
// database only the fetch is timed; POINTS names its access point file (made when missing).
//
// Usage: fetch_bench DATABASE [STEP] [ROUNDS] [POINTS]

#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequentialFileReader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// CPU time of this thread in seconds: steadier than the wall clock on a loaded machine.
double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: fetch_bench DATABASE [STEP] [ROUNDS] [POINTS]\n");
        return 2;
    }
    const std::size_t step = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 3;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

    std::vector<int64_t> starts{0};
    {
        TSequentialSequenceFileReader reader(argv[1]);
        TSimpleSequenceSample sample;
        for (int64_t next = reader.ReadSample(sample); next >= 0;
             next = reader.ReadSample(sample)) {
            starts.push_back(next);
        }
        starts.push_back(reader.myFileSize);
    }
    std::vector<int64_t> positions;
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (std::size_t i = 0; i + 1 < starts.size(); i += step) {
        positions.push_back(starts[i]);
        spans.emplace_back(starts[i], starts[i + 1] - starts[i]);
    }

    TRandomSequenceReader reader(argv[1], argc > 4 ? argv[4] : "");
    using TClock = std::chrono::steady_clock;
    uint64_t bases = 0;
    const auto fetchStart = TClock::now();
    const double fetchCpuStart = ThreadSeconds();
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t first = 0; first < positions.size(); first += 256) {
            const std::size_t count = std::min<std::size_t>(256, positions.size() - first);
            reader.ReadSamples({positions.data() + first, count},
                               [&](std::size_t, TSimpleSequenceSample& aSample) {
                                   bases += aSample.SSSeq.size();
                                   return true;
                               });
        }
    }
    const double fetchSeconds = std::chrono::duration<double>(TClock::now() - fetchStart).count();
    const double fetchCpu = ThreadSeconds() - fetchCpuStart;
    const double records = static_cast<double>(positions.size()) * rounds;
    if (reader.Compression != TCompression::None) {
        std::printf("records %zu of %zu bases %llu fetch %.1f ns/record (CPU %.1f ns/record)\n",
                    positions.size(), starts.size() - 1, static_cast<unsigned long long>(bases),
                    fetchSeconds / records * 1e9, fetchCpu / records * 1e9);
        return 0;
    }

    // The copy: the file in memory, each record's bytes copied out.
    std::vector<char> file(static_cast<std::size_t>(reader.myFileSize));
    {
        std::FILE* in = std::fopen(argv[1], "rb");
        if (in == nullptr || std::fread(file.data(), 1, file.size(), in) != file.size()) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        std::fclose(in);
    }
    std::vector<char> out;
    uint64_t copied = 0;
    const auto copyStart = TClock::now();
    for (int round = 0; round < rounds; ++round) {
        for (const auto& [at, size] : spans) {
            out.assign(file.data() + at, file.data() + at + size);
            copied += out.size() + static_cast<unsigned char>(out[0]);
        }
    }
    const double copySeconds = std::chrono::duration<double>(TClock::now() - copyStart).count();

    std::printf("records %zu of %zu bases %llu fetch %.1f ns/record copy %.1f ns/record ratio "
                "%.2f (%llu)\n",
                positions.size(), starts.size() - 1, static_cast<unsigned long long>(bases),
                fetchSeconds / records * 1e9, copySeconds / records * 1e9,
                fetchSeconds / copySeconds, static_cast<unsigned long long>(copied % 7));
    return 0;
}
