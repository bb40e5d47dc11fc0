// Runs one search per query record and prints what the search benchmark needs: per query the
// number of hits and the search time, and (with --names) the names of the hit records.
//
//   search_run [-t THREADS] [--names FILE] [--min-matches 70] [--min-identity 90] [--phases]
//              [--dump FILE] [--progress FILE] QUERIES.fa DB...
//
// Each output line: query name (up to the first blank), hits, seconds. --names writes
// "query<TAB>hit record name" lines. --phases prints, with their time stamps, the reports that
// mark the phases of a search to standard error: every report of a step (stage Note) and the
// first of the alignments. --dump writes every field of every hit, --progress the text of every
// report but those of the alignments (whose number depends on timing) without its time stamp:
// two builds that give the same files give the same results.

#include "platform/KV_Platform.h"
#include "platform/KV_TaskPool.h"
#include "query/KV_DBQuery.h"
#include "sequence/KV_SequentialFileReader.h"

#include <chrono>
#include <cstdint>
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

// A whole number from aMin to aMax.
int64_t Number(const std::string& aText, int64_t aMin, int64_t aMax)
{
    try {
        const int64_t value = StrToInt64(aText);
        if (value >= aMin && value <= aMax) {
            return value;
        }
    } catch (const TFormatError&) {
    }
    Usage("not a number from " + std::to_string(aMin) + " to " + std::to_string(aMax) + ": " +
          aText);
}

// aText without the time stamp that the texts of the search and of the index build begin with,
// "[00h:00m:00s:000ms] " (those of the index reader have none).
std::string WithoutStamp(const std::string& aText)
{
    static const std::size_t length = FormatTimeStamp(std::chrono::milliseconds{0}).size();
    const bool stamped =
        aText.size() >= length && aText[0] == '[' && aText.compare(length - 4, 4, "ms] ") == 0;
    return stamped ? aText.substr(length) : aText;
}

} // namespace

int main(int argc, char** argv)
{
    InitializeLookUpTables();
    std::size_t threads = 0;
    std::string namesFile;
    TSearchSettings settings;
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
            threads = static_cast<std::size_t>(Number(value(), 0, 4096));
        } else if (arg == "--names") {
            namesFile = value();
        } else if (arg == "--min-matches") {
            settings.MinMatches = static_cast<uint32_t>(Number(value(), 0, UINT32_MAX));
        } else if (arg == "--min-identity") {
            try {
                settings.MinIdentity = static_cast<float>(StrToFloat(value()));
            } catch (const TFormatError& e) {
                Usage(e.what());
            }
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
        bool aligning = false;
        if (phases || progress.is_open()) {
            search.OnProgress([&](const void*, const TProgress& aProgress) {
                const bool alignment = aProgress.Stage == TProgressStage::Aligning;
                if (progress.is_open() && !alignment) {
                    progress << queryName << '\t' << WithoutStamp(aProgress.Text) << '\n';
                }
                if (phases && (!alignment || !aligning)) {
                    std::cerr << queryName << ": " << aProgress.Text << '\n';
                }
                aligning = aligning || alignment;
            });
        }
        for (std::size_t i = 1; i < positional.size(); ++i) {
            search.AddDatabase(positional[i]);
        }
        const auto start = std::chrono::steady_clock::now();
        const TQueryResult hits = search.Start(query.SSSeq, settings);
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
