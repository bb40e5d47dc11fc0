// Writes a reproducible database of sequencing reads: the same arguments give the same bytes on
// every machine. Used by the benchmarks of every subsystem.
//
//   gen_reads --size BYTES [--format fasta|fastq] [--line-end lf|crlf] [--read-length 150]
//             [--seed N] [--genome-size BASES [--error-rate 0.01] [--genome FILE]
//             [--queries FILE --query-lengths 500,2000,5000 --query-count 5
//              --query-mutation-rate 0.03]] -o FILE
//
// Without --genome-size every read is random. With it, a random genome of that many bases is
// made first and every read is copied from a random place of it, on a random strand, with
// substitutions at --error-rate; its name records where it comes from:
// "read_N origin=START strand=+|-" (START 1-based on the genome's forward strand). --genome
// writes the genome as FASTA; --queries writes query sequences cut from the genome with
// substitutions at --query-mutation-rate, named "query_N origin=START len=LENGTH".

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and identical everywhere.
struct TRandom
{
    // The generator's whole state, seeded from --seed; every draw advances it, so all genome,
    // query and read bases depend only on the seed, the options and the order in which the code
    // below draws.
    uint64_t State;
    // Adds a fixed increment to State, then mixes the sum with shifts, xors and multiplications;
    // unsigned 64-bit arithmetic wraps the same way on every platform, which keeps the output
    // byte-identical.
    uint64_t Next()
    {
        uint64_t z = (State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Prints the message and a short usage to standard error and exits with status 2; it never
// returns, so callers need no code after a call.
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
    uint64_t genomeSize = 0;
    double errorRate = 0.01;
    std::string genomeFile;
    std::string queriesFile;
    std::vector<uint64_t> queryLengths = {500, 2000, 5000};
    uint64_t queryCount = 5;
    double queryMutationRate = 0.03;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value: arguments are consumed in pairs, so an option left without a
        // value ends here.
        if (i + 1 >= argc) {
            Usage(("missing value after " + arg).c_str());
        }
        const std::string value = argv[++i];
        if (arg == "--size") {
            // strtoull yields 0 for text that is not a number, so a bad --size is caught by the
            // check after the loop.
            size = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--format") {
            format = value;
        } else if (arg == "--line-end") {
            // Any value other than "crlf" selects LF.
            lineEnd = value == "crlf" ? "\r\n" : "\n";
        } else if (arg == "--read-length") {
            readLength = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--seed") {
            seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--genome-size") {
            genomeSize = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--error-rate") {
            errorRate = std::strtod(value.c_str(), nullptr);
        } else if (arg == "--genome") {
            genomeFile = value;
        } else if (arg == "--queries") {
            queriesFile = value;
        } else if (arg == "--query-lengths") {
            queryLengths.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) {
                // An empty item, as in "500,,2000", becomes length 0 and is rejected when the
                // queries are written.
                queryLengths.push_back(std::strtoull(item.c_str(), nullptr, 10));
            }
        } else if (arg == "--query-count") {
            queryCount = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--query-mutation-rate") {
            queryMutationRate = std::strtod(value.c_str(), nullptr);
        } else if (arg == "-o") {
            output = value;
        } else {
            Usage(("unknown option " + arg).c_str());
        }
    }
    if (size == 0 || output.empty() || readLength == 0 ||
        (format != "fasta" && format != "fastq")) {
        Usage("--size, -o and a valid --format are required");
    }

    TRandom random{seed};
    static const char bases[] = "ACGT";
    // The low two bits of one draw pick one of the four bases, so each base costs exactly one
    // draw.
    auto randomBase = [&] { return bases[random.Next() & 3]; };
    // Substitutes each base with probability aRate by one of the three other bases.
    auto mutate = [&](std::string& aSequence, double aRate) {
        // aRate scaled to the full range of a 64-bit draw, so a draw falls below it with
        // probability of about aRate: at 0.01, about one base in 100 is substituted.
        const uint64_t threshold = static_cast<uint64_t>(aRate * 18446744073709551615.0);
        for (char& base : aSequence) {
            // With aRate 0 the short-circuit skips the draw, so switching a rate between zero and
            // nonzero shifts every later draw and changes all following output.
            if (aRate > 0 && random.Next() < threshold) {
                const char old = base;
                // Redraws until the base differs, so every substitution really changes the base,
                // to one of the other three with equal chance.
                while (base == old) {
                    base = randomBase();
                }
            }
        }
    };
    auto reverseComplement = [](const std::string& aSequence) {
        std::string result(aSequence.rbegin(), aSequence.rend());
        for (char& base : result) {
            // T, and any other character, becomes A; the genome holds only A, C, G and T.
            base = base == 'A' ? 'T' : base == 'C' ? 'G' : base == 'G' ? 'C' : 'A';
        }
        return result;
    };

    std::string genome;
    if (genomeSize > 0) {
        // Guarantees genome.size() - readLength + 1 is at least 1 when read starts are drawn
        // below, so the modulo never divides by zero.
        if (genomeSize < readLength) {
            Usage("--genome-size must be at least the read length");
        }
        genome.resize(genomeSize);
        for (char& base : genome) {
            base = randomBase();
        }
        if (!genomeFile.empty()) {
            std::FILE* file = std::fopen(genomeFile.c_str(), "wb");
            if (!file) {
                Usage(("cannot create " + genomeFile).c_str());
            }
            std::fprintf(file, ">genome len=%llu\n", static_cast<unsigned long long>(genomeSize));
            // FASTA lines of 80 bases with a shorter last line: 200 bases give lines of 80, 80 and
            // 40.
            for (uint64_t i = 0; i < genomeSize; i += 80) {
                std::fwrite(genome.data() + i, 1, std::min<uint64_t>(80, genomeSize - i), file);
                std::fputc('\n', file);
            }
            std::fclose(file);
        }
        if (!queriesFile.empty()) {
            std::FILE* file = std::fopen(queriesFile.c_str(), "wb");
            if (!file) {
                Usage(("cannot create " + queriesFile).c_str());
            }
            uint64_t n = 0;
            for (uint64_t length : queryLengths) {
                // The same guard for query starts: genomeSize - length + 1 stays at least 1.
                if (length == 0 || length > genomeSize) {
                    Usage("every query length must lie between 1 and the genome size");
                }
                for (uint64_t k = 0; k < queryCount; ++k) {
                    // start is 0-based and the name adds 1; a 10,000-base genome and 500-base
                    // queries give start 0 to 9,500 and origin 1 to 9,501.
                    const uint64_t start = random.Next() % (genomeSize - length + 1);
                    std::string query = genome.substr(start, length);
                    mutate(query, queryMutationRate);
                    std::fprintf(file, ">query_%llu origin=%llu len=%llu\n%s\n",
                                 static_cast<unsigned long long>(++n),
                                 static_cast<unsigned long long>(start + 1),
                                 static_cast<unsigned long long>(length), query.c_str());
                }
            }
            std::fclose(file);
        }
    }

    std::FILE* out = std::fopen(output.c_str(), "wb");
    if (!out) {
        Usage(("cannot create " + output).c_str());
    }
    std::string record;
    std::string sequence(readLength, 'A');
    uint64_t written = 0;
    // Whole records are written until written reaches size, so the file can exceed --size by up to
    // one record; reads are numbered from 1.
    for (uint64_t n = 1; written < size; ++n) {
        std::string origin;
        if (genome.empty()) {
            // One draw fills 32 bases, two bits each taken from the low end: a 150-base read uses
            // five draws, four full and 22 bases from the fifth.
            for (uint64_t j = 0; j < readLength; j += 32) {
                uint64_t bits = random.Next();
                for (uint64_t k = j; k < readLength && k < j + 32; ++k, bits >>= 2) {
                    sequence[k] = bases[bits & 3];
                }
            }
            origin = " len=" + std::to_string(readLength);
        } else {
            // Draw order per read is start, then strand, then the substitution draws; origin
            // always names the position on the forward strand, even for a reverse read.
            const uint64_t start = random.Next() % (genome.size() - readLength + 1);
            const bool reverse = random.Next() & 1;
            sequence = genome.substr(start, readLength);
            if (reverse) {
                // Reversal comes before mutate, so substitutions land on the read as written.
                sequence = reverseComplement(sequence);
            }
            mutate(sequence, errorRate);
            origin = " origin=" + std::to_string(start + 1) + " strand=" + (reverse ? "-" : "+");
        }
        record.clear();
        record += format == "fasta" ? '>' : '@';
        record += "read_" + std::to_string(n) + origin;
        record += lineEnd;
        record += sequence;
        record += lineEnd;
        if (format == "fastq") {
            record += "+";
            record += lineEnd;
            // Qualities are all 'I', one per base; every read has exactly readLength bases, so the
            // lengths match.
            record.append(readLength, 'I');
            record += lineEnd;
        }
        // A short write exits through Usage with status 2.
        if (std::fwrite(record.data(), 1, record.size(), out) != record.size()) {
            Usage(("cannot write " + output).c_str());
        }
        written += record.size();
    }
    // fclose flushes buffered bytes, so a failure here is also reported as a write error.
    if (std::fclose(out) != 0) {
        Usage(("cannot write " + output).c_str());
    }
    return 0;
}
