#include "cli/CliSearch.h"

#include "cli/CliFormat.h"
#include "cli/CliProgress.h"
#include "platform/KV_Platform.h"
#include "platform/KV_TaskPool.h"
#include "query/KV_DBQuery.h"
#include "query/KV_HitText.h"
#include "query/KV_QueryInput.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequentialFileReader.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {

struct TSearchOptions
{
    uint32_t MinMatches = 70;
    double MinIdentity = 90;
    std::string Format = "text";
    std::string Output;
    std::string Export;
    std::size_t Threads = 0;
    bool Quiet = false;
    std::string Query;
    std::vector<std::string> Databases;
};

std::atomic<bool> gInterrupted{false};

extern "C" void OnSearchInterrupt(int)
{
    gInterrupted = true;
}

struct TQueryRecord
{
    std::string Name;
    std::string Sequence;
};


// The query records: the one at or after the prefix position, or every record of the file.
std::vector<TQueryRecord> ReadQueries(const std::string& aField)
{
    const TQueryField field = ParseQueryField(aField);
    if (field.FileName.empty()) {
        throw TFileError("No query sequence specified!");
    }
    if (!FileExists(field.FileName)) {
        throw TFileError("Could not find file: " + field.FileName);
    }
    std::vector<TQueryRecord> queries;
    if (aField.size() != field.FileName.size()) {
        TRandomSequenceReader reader(field.FileName);
        TSimpleSequenceSample sample;
        reader.ReadSample(field.FilePosition, sample);
        if (sample.SSSeq.empty()) {
            throw TFormatError(field.FileName + ": no sequence data at or after byte " +
                               std::to_string(field.FilePosition));
        }
        queries.push_back({sample.Name, sample.SSSeq});
        return queries;
    }
    TSequentialSequenceFileReader reader(field.FileName);
    if (reader.mySequenceType != "FASTA" && reader.mySequenceType != "FASTQ") {
        throw TFormatError(field.FileName + ": no FASTA or FASTQ records");
    }
    TSimpleSequenceSample sample;
    int64_t next = 0;
    do {
        sample = {};
        next = reader.ReadSample(sample);
        if (!sample.SSSeq.empty()) {
            queries.push_back({sample.Name, sample.SSSeq});
        }
    } while (next >= 0);
    if (queries.empty()) {
        throw TFormatError(field.FileName + ": no record with sequence data");
    }
    return queries;
}

TOutputFormat ParseFormat(const std::string& aName)
{
    if (aName == "tsv") {
        return TOutputFormat::Tsv;
    }
    if (aName == "paf") {
        return TOutputFormat::Paf;
    }
    if (aName == "json") {
        return TOutputFormat::Json;
    }
    return TOutputFormat::Text;
}

int RunSearch(const TSearchOptions& aOptions)
{
    struct sigaction action = {};
    action.sa_handler = OnSearchInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    TProgressPrinter printer(::isatty(STDERR_FILENO) == 1, aOptions.Quiet);
    try {
        const auto queries = ReadQueries(aOptions.Query);
        std::vector<std::string> databases;
        std::string databaseList;
        for (const std::string& name : aOptions.Databases) {
            if (!FileExists(name)) {
                throw TFileError("Could not read or find file: " + name);
            }
            databases.push_back(ExpandFileName(name));
            databaseList += (databaseList.empty() ? "" : ", ") + databases.back();
        }
        const TThreadLimit threadLimit(aOptions.Threads);
        const float minIdentity = static_cast<float>(aOptions.MinIdentity);

        std::ostringstream fileOutput;
        std::ostream& out = aOptions.Output.empty() ? std::cout : fileOutput;
        THitWriter writer(out, ParseFormat(aOptions.Format));
        TQueryResult allHits;
        for (const TQueryRecord& record : queries) {
            TKVQuery query;
            query.OnProgress([&](const void*, const std::string& aText) {
                if (gInterrupted) {
                    query.Cancel();
                }
                printer.Show(aText);
            });
            for (const std::string& database : databases) {
                query.AddDatabase(database);
            }
            const TQueryResult hits =
                query.Start(record.Sequence, 1, 8, aOptions.MinMatches, minIdentity, 8);
            printer.EndLine();
            if (query.Cancelled() || gInterrupted) {
                std::cerr << "varnelle-cli: interrupted\n";
                return 130;
            }
            writer.WriteQuery({record.Name, record.Sequence.size(), databaseList}, hits);
            if (!aOptions.Export.empty()) {
                allHits.insert(allHits.end(), hits.begin(), hits.end());
            }
        }
        writer.Finish();
        if (!aOptions.Output.empty()) {
            TAtomicFile file(aOptions.Output);
            const std::string text = fileOutput.str();
            file.Stream().Write(text.data(), text.size());
            file.Commit();
        }
        if (!aOptions.Export.empty()) {
            ExportHits(allHits, aOptions.Export);
        }
    } catch (const std::exception& e) {
        printer.EndLine();
        std::cerr << "varnelle-cli: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

void AddSearchCommand(CLI::App& aApp)
{
    auto options = std::make_shared<TSearchOptions>();
    CLI::App* command = aApp.add_subcommand(
        "search", "Search the query against the databases; indexes are built when missing");
    command->add_option("--min-matches", options->MinMatches,
                        "Minimum number of matching alignment columns of a hit")
        ->default_val(70);
    command->add_option("--min-identity", options->MinIdentity,
                        "Minimum percent identity of a hit: matching columns over all "
                        "overlapping columns, gap columns included")
        ->default_val(90)
        ->check(CLI::Range(0.0, 100.0));
    command->add_option("--format", options->Format, "Output format")
        ->default_val("text")
        ->check(CLI::IsMember({"text", "tsv", "paf", "json"}));
    command->add_option("-o,--output", options->Output, "Write the result to FILE")
        ->type_name("FILE");
    command->add_option("--export", options->Export,
                        "Write all hits to FILE as aligned FASTA pairs")
        ->type_name("FILE");
    command->add_option("-t,--threads", options->Threads,
                        "Alignment threads (default: one per core)")
        ->type_name("N");
    command->add_flag("-q,--quiet", options->Quiet, "Show no progress");
    command->add_option("QUERY", options->Query,
                        "Query FASTA/FASTQ file; \"[POS]FILE\" takes the one record at or after "
                        "byte POS")
        ->required();
    command->add_option("DB", options->Databases, "FASTA or FASTQ databases")
        ->required()
        ->type_name("FILE");
    command->callback([options] {
        const int code = RunSearch(*options);
        if (code != 0) {
            throw CLI::RuntimeError(code);
        }
    });
}
