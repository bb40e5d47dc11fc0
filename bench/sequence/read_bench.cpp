// One full pass of the sequential reader over a database: prints records, bytes, seconds and
// MB/s. Used by reader_bench.sh, which runs `wc -l` on the same file beside it.

#include "sequence/KV_SequentialFileReader.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_bench DATABASE\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    TSequentialSequenceFileReader reader(argv[1]);
    TSimpleSequenceSample sample;
    uint64_t records = 0;
    uint64_t bases = 0;
    int64_t position = 0;
    do {
        position = reader.ReadSample(sample);
        ++records;
        bases += sample.SSSeq.size();
    } while (position >= 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("records %llu bases %llu bytes %lld seconds %.3f MB/s %.1f\n",
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(bases),
                static_cast<long long>(reader.myFileSize), seconds,
                reader.myFileSize / 1e6 / seconds);
    return 0;
}
