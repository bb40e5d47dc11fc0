// Runs one search per query record and prints what the search benchmark needs: per query the
// number of hits and the search time, and (with --names) the names of the hit records.
//
//   search_run [-t THREADS] [--names FILE] [--min-matches 70] [--min-identity 90] [--phases]
//              [--dump FILE] [--progress FILE] QUERIES.fa DB...
//
// Each output line: query name (up to the first blank), hits, seconds. --names writes
// "query<TAB>hit record name" lines. --phases prints the progress texts that end the k-mer pass
// and the candidate reading, with their time stamps, to standard error. --dump writes every
// field of every hit, --progress every progress text without its time stamp (except the
// "Processing" texts, whose number depends on timing): two builds that give the same files
// give the same results.

#include "platform/KV_TaskPool.h"
#include "query/KV_DBQuery.h"
#include "sequence/KV_SequentialFileReader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Usage(const std::string& aMessage)
{
    std::cerr << "search_run: " << aMessage
              << "\nusage: search_run [-t THREADS] [--names FILE] [--min-matches N] "
                 "[--min-identity P] [--phases] QUERIES.fa DB...\n";
    std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    InitializeLookUpTables();
    std::size_t threads = 0;
    std::string namesFile;
    uint32_t minMatches = 70;
    float minIdentity = 90;
    bool phases = false;
    std::string dumpFile;
    std::string progressFile;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) {
                Usage("missing value after " + arg);
            }
            return std::string(argv[++i]);
        };
        if (arg == "-t") {
            threads = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--names") {
            namesFile = value();
        } else if (arg == "--min-matches") {
            minMatches = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (arg == "--min-identity") {
            minIdentity = std::strtof(value().c_str(), nullptr);
        } else if (arg == "--dump") {
            dumpFile = value();
        } else if (arg == "--progress") {
            progressFile = value();
        } else if (arg == "--phases") {
            phases = true;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2) {
        Usage("a query file and at least one database are needed");
    }

    std::vector<TSimpleSequenceSample> queries;
    {
        TSequentialSequenceFileReader reader(positional[0]);
        for (;;) {
            TSimpleSequenceSample sample;
            const int64_t next = reader.ReadSample(sample);
            if (!sample.SSSeq.empty()) {
                queries.push_back(sample);
            }
            if (next < 0) {
                break;
            }
        }
    }
    std::ofstream names;
    if (!namesFile.empty()) {
        names.open(namesFile);
    }
    std::ofstream dump;
    if (!dumpFile.empty()) {
        dump.open(dumpFile);
        dump << std::setprecision(9);
    }
    std::ofstream progress;
    if (!progressFile.empty()) {
        progress.open(progressFile);
    }
    const TThreadLimit threadLimit(threads);
    for (const TSimpleSequenceSample& query : queries) {
        const std::string queryName = query.Name.substr(0, query.Name.find(' '));
        TKVQuery search;
        if (phases || progress.is_open()) {
            bool candidates = false;
            search.OnProgress([&](const void*, const std::string& aText) {
                if (progress.is_open() && aText.find("] Processing ") == std::string::npos) {
                    const std::size_t stamp = aText.rfind("ms] ", 24);
                    progress << queryName << '\t'
                             << (stamp == std::string::npos ? aText : aText.substr(stamp + 4))
                             << '\n';
                }
                if (!phases) {
                    return;
                }
                const bool checking = aText.find("Checking alignments, ID: ") != std::string::npos;
                if ((checking && !candidates) || aText.find("Processing") != std::string::npos ||
                    aText.find("Building") != std::string::npos ||
                    aText.find("Querying") != std::string::npos) {
                    std::cerr << queryName << ": " << aText << '\n';
                }
                candidates = candidates || checking;
            });
        }
        for (std::size_t i = 1; i < positional.size(); ++i) {
            search.AddDatabase(positional[i]);
        }
        const auto start = std::chrono::steady_clock::now();
        const TQueryResult hits = search.Start(query.SSSeq, 1, 8, minMatches, minIdentity, 8);
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        std::printf("%s\t%zu\t%.3f\n", queryName.c_str(), hits.size(), seconds.count());
        std::fflush(stdout);
        for (const TQueryEntry& hit : hits) {
            if (!dump.is_open()) {
                break;
            }
            dump << queryName << '\t' << hit.DB_Name << '\t' << hit.DB_SeqId << '\t'
                 << hit.DB_FilePosition << '\t' << hit.DB_SampleName << '\t' << hit.Offset1 << '\t'
                 << hit.AlignedQuery() << '\t' << hit.Offset2 << '\t' << hit.AlignedRecord() << '\t'
                 << hit.Identity << '\t' << hit.Matches << '\t' << hit.Mismatches << '\t'
                 << hit.GapCount1 << '\t' << hit.GapCount2 << '\t' << hit.IsRevCompDirection
                 << '\n';
        }
        if (names.is_open()) {
            for (const TQueryEntry& hit : hits) {
                names << queryName << '\t' << hit.DB_SampleName << '\n';
            }
        }
    }
    return 0;
}
