#include "cli/CliIndex.h"

#include "cli/CliProgress.h"

#include "index/KV_DBIndexer.h"
#include "platform/KV_Platform.h"
#include "query/KV_DBIndexReader.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SequentialFileReader.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct TIndexOptions
{
    bool Force = false;
    std::vector<std::string> Databases;
};

std::atomic<bool> gInterrupted{false};

extern "C" void OnInterrupt(int)
{
    gInterrupted = true;
}

// Thrown from the pending-message hook, which the builder calls regularly, to unwind a build
// that the user interrupted; the builder removes its temporary files on the way out.
struct TInterrupted
{
};



int RunIndex(const TIndexOptions& aOptions)
{
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a wait for another build's lock must see the signal
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    SetProcessMessagesHook([] {
        if (gInterrupted) {
            throw TInterrupted();
        }
    });

    TProgressPrinter printer(::isatty(STDERR_FILENO) == 1, false);
    const TIndexProgressEventType progress = [&printer](const void*, const std::string& aText) {
        printer.Show(aText);
    };
    int failures = 0;
    for (const std::string& argument : aOptions.Databases) {
        try {
            if (!FileExists(argument)) {
                throw TFileError("Could not read or find file: " + argument);
            }
            const std::string database = ExpandFileName(argument);
            printer.SetDatabase(database);
            if (aOptions.Force) {
                TKVIndex builder;
                builder.AddDatabase(database);
                builder.OnProgress(progress);
                builder.Start();
            }
            TDBIndexReader reader(database, progress);
            printer.EndLine();
            uint64_t occurrences = 0;
            for (const TFilePosEntry& entry : reader.Directory()) {
                occurrences += entry.count;
            }
            if (TSequentialSequenceFileReader(database).mySequenceType == "Unknown") {
                std::cerr << "varnelle-cli: warning: " << argument
                          << " holds no FASTA or FASTQ records; its index holds no k-mers\n";
            }
            std::cout << reader.IndexFileName() << ": " << reader.SequenceCount << " sequences, "
                      << occurrences << " k-mer occurrences\n"
                      << std::flush;
        } catch (const TInterrupted&) {
            printer.EndLine();
            std::cerr << "varnelle-cli: interrupted\n";
            return 130;
        } catch (const std::exception& e) {
            printer.EndLine();
            std::cerr << "varnelle-cli: " << e.what() << '\n';
            ++failures;
        }
        if (gInterrupted) {
            std::cerr << "varnelle-cli: interrupted\n";
            return 130;
        }
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

void AddIndexCommand(CLI::App& aApp)
{
    auto options = std::make_shared<TIndexOptions>();
    CLI::App* command =
        aApp.add_subcommand("index", "Build the k-mer index (.kvidx) beside each database");
    command->footer("An index older than its database is rebuilt; an up-to-date one is only "
                    "checked.\nThe build stays under 1 GB of memory and uses a temporary "
                    "\"idx\" folder beside the database.");
    command->add_flag("-f,--force", options->Force, "Rebuild the index even when it is up to date");
    command->add_option("DB", options->Databases, "FASTA or FASTQ database files")
        ->required()
        ->type_name("FILE");
    command->callback([options] {
        const int code = RunIndex(*options);
        if (code != 0) {
            throw CLI::RuntimeError(code);
        }
    });
}
