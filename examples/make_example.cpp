// Writes the example of a first run: a query and a few MB of sequencing reads in which it has
// known hits. The same files on every machine: the numbers come from a fixed seed, drawn as raw
// 32-bit values of std::mt19937 (whose sequence the C++ standard fixes), and gzip output from
// zlib carries no time stamp.
//
//   make_example FOLDER
//
// writes FOLDER/example-query.fa (2,000 bases cut from a random 1 Mbase genome) and
// FOLDER/example-reads.fq.gz (12,000 reads of 150 bases from both strands of that genome, about
// one base in a hundred miscalled, FASTQ, gzip-compressed). Each read's name tells where it was
// cut ("origin=" 1-based, "strand="), so whoever looks at a hit can check it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <zlib.h>

namespace {

constexpr uint32_t Seed = 20261213;
constexpr std::size_t GenomeLength = 1'000'000;
constexpr std::size_t QueryStart = 400'000; // 0-based
constexpr std::size_t QueryLength = 2'000;
constexpr int ReadCount = 12'000;
constexpr std::size_t ReadLength = 150;
// A base is miscalled when a draw falls below this share of 2^32 (about 1 %).
constexpr uint32_t ErrorThreshold = 42'949'673;

char Base(uint32_t aDraw)
{
    return "ACGT"[aDraw >> 30];
}

char Complement(char aBase)
{
    switch (aBase) {
    case 'A':
        return 'T';
    case 'C':
        return 'G';
    case 'G':
        return 'C';
    default:
        return 'A';
    }
}

bool WriteFile(const std::string& aName, const std::string& aText)
{
    std::ofstream out(aName, std::ios::binary | std::ios::trunc);
    out.write(aText.data(), static_cast<std::streamsize>(aText.size()));
    return static_cast<bool>(out.flush());
}

bool WriteGzip(const std::string& aName, const std::string& aText)
{
    gzFile file = gzopen(aName.c_str(), "wb6");
    if (file == nullptr) {
        return false;
    }
    bool ok = true;
    for (std::size_t at = 0; at < aText.size() && ok;) {
        const auto piece = static_cast<unsigned>(std::min<std::size_t>(aText.size() - at, 1 << 20));
        ok = gzwrite(file, aText.data() + at, piece) == static_cast<int>(piece);
        at += piece;
    }
    return gzclose(file) == Z_OK && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_example FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::mt19937 random(Seed);

    std::string genome(GenomeLength, 'A');
    for (char& base : genome) {
        base = Base(random());
    }
    std::string query = ">example_query origin=" + std::to_string(QueryStart + 1) +
                        " length=" + std::to_string(QueryLength) + "\n";
    for (std::size_t at = 0; at < QueryLength; at += 70) {
        query += genome.substr(QueryStart + at, std::min<std::size_t>(70, QueryLength - at)) + '\n';
    }

    std::string reads;
    reads.reserve(static_cast<std::size_t>(ReadCount) * (2 * ReadLength + 48));
    for (int i = 0; i < ReadCount; ++i) {
        const std::size_t start = random() % (GenomeLength - ReadLength + 1);
        const bool reverse = (random() & 1) != 0;
        std::string read = genome.substr(start, ReadLength);
        if (reverse) {
            std::string turned(read.rbegin(), read.rend());
            for (char& base : turned) {
                base = Complement(base);
            }
            read = turned;
        }
        std::string quality(ReadLength, 'I');
        for (std::size_t p = 0; p < ReadLength; ++p) {
            // Qualities fall towards the end of a read, as on a sequencer.
            quality[p] = static_cast<char>('I' - (random() >> 29) - static_cast<int>(p / 50));
            if (random() < ErrorThreshold) {
                const char miscalled = Base(random());
                read[p] = miscalled != read[p] ? miscalled : Complement(read[p]);
                quality[p] = '#';
            }
        }
        char name[64];
        std::snprintf(name, sizeof name, "read_%05d origin=%zu strand=%c", i + 1, start + 1,
                      reverse ? '-' : '+');
        reads += '@';
        reads += name;
        reads += '\n' + read + "\n+\n" + quality + '\n';
    }

    if (!WriteFile(folder + "/example-query.fa", query) ||
        !WriteGzip(folder + "/example-reads.fq.gz", reads)) {
        std::fprintf(stderr, "make_example: cannot write the example into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
