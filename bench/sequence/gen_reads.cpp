// Writes a reproducible database of random sequencing reads: the same arguments give the same
// bytes on every machine. Used by the benchmarks of every subsystem.
//
//   gen_reads --size BYTES [--format fasta|fastq] [--line-end lf|crlf] [--read-length 150]
//             [--seed N] -o FILE

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and identical everywhere.
struct TRandom
{
    uint64_t State;
    uint64_t Next()
    {
        uint64_t z = (State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

[[noreturn]] void Usage(const char* aMessage)
{
    std::fprintf(stderr,
                 "gen_reads: %s\nusage: gen_reads --size BYTES [--format fasta|fastq] "
                 "[--line-end lf|crlf] [--read-length N] [--seed N] -o FILE\n",
                 aMessage);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t size = 0;
    std::string format = "fasta";
    std::string lineEnd = "\n";
    uint64_t readLength = 150;
    uint64_t seed = 1;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            Usage(("missing value after " + arg).c_str());
        }
        const std::string value = argv[++i];
        if (arg == "--size") {
            size = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--format") {
            format = value;
        } else if (arg == "--line-end") {
            lineEnd = value == "crlf" ? "\r\n" : "\n";
        } else if (arg == "--read-length") {
            readLength = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--seed") {
            seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "-o") {
            output = value;
        } else {
            Usage(("unknown option " + arg).c_str());
        }
    }
    if (size == 0 || output.empty() || readLength == 0 || (format != "fasta" && format != "fastq")) {
        Usage("--size, -o and a valid --format are required");
    }

    std::FILE* out = std::fopen(output.c_str(), "wb");
    if (!out) {
        Usage(("cannot create " + output).c_str());
    }
    TRandom random{seed};
    static const char bases[] = "ACGT";
    std::string record;
    std::string sequence(readLength, 'A');
    uint64_t written = 0;
    for (uint64_t n = 1; written < size; ++n) {
        for (uint64_t j = 0; j < readLength; j += 32) {
            uint64_t bits = random.Next();
            for (uint64_t k = j; k < readLength && k < j + 32; ++k, bits >>= 2) {
                sequence[k] = bases[bits & 3];
            }
        }
        record.clear();
        record += format == "fasta" ? '>' : '@';
        record += "read_" + std::to_string(n) + " len=" + std::to_string(readLength);
        record += lineEnd;
        record += sequence;
        record += lineEnd;
        if (format == "fastq") {
            record += "+";
            record += lineEnd;
            record.append(readLength, 'I');
            record += lineEnd;
        }
        if (std::fwrite(record.data(), 1, record.size(), out) != record.size()) {
            Usage(("cannot write " + output).c_str());
        }
        written += record.size();
    }
    if (std::fclose(out) != 0) {
        Usage(("cannot write " + output).c_str());
    }
    return 0;
}
