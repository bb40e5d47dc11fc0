/*
 * Builds or checks the k-mer index of each database named on the command line and prints one
 * summary line per database. AddIndexCommand binds the options into a shared TIndexOptions, and
 * its callback runs RunIndex, turning a non-zero result into CLI::RuntimeError. RunIndex takes the
 * databases in turn: it checks the file and the path of its index, rebuilds with TKVIndex under
 * --force, then opens a TDBIndexReader with the same progress callback and stop token and sums the
 * directory's counts. A failing database is reported and counted while the others go on; an
 * interrupt or a failure of standard output ends the run at once.
 */
#include "cli/CliIndex.h"

#include "cli/CliOutput.h"
#include "cli/CliProgress.h"
#include "cli/CliSignals.h"
#include "index/KV_DBIndexer.h"
#include "platform/KV_Platform.h"
#include "platform/KV_Progress.h"
#include "query/KV_DBIndexReader.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SequentialFileReader.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Filled by the parse through the bindings in AddIndexCommand and read once by RunIndex; Quiet and
// Verbose cannot both be set because the parse makes --verbose exclude --quiet.
struct TIndexOptions
{
    bool Force = false;
    bool Quiet = false;
    bool Verbose = false;
    std::vector<std::string> Databases;
    std::string IndexDir;
};

int RunIndex(const TIndexOptions& aOptions)
{
    // The printer draws a progress bar only when standard error is a terminal; its verbosity comes
    // from -q and --verbose.
    TProgressPrinter printer(::isatty(STDERR_FILENO) == 1,
                             VerbosityOf(aOptions.Quiet, aOptions.Verbose));
    const TIndexProgressEventType progress = [&printer](const void*, const TProgress& aProgress) {
        printer.Show(aProgress);
    };
    // A signal stops the build in progress through its stop token; the builder removes its
    // temporary files on the way out.
    TStopSource stop;
    // Installed before the first database, so a signal during any build or read reaches the token
    // that both the builder and the reader are given.
    SetInterruptAction([stop]() mutable { stop.RequestStop(); });
    // The destructor clears the interrupt action on every way out of RunIndex, the returns from
    // the catch blocks included, so a later signal no longer calls into this run's stop source.
    struct TActionReset
    {
        ~TActionReset() { SetInterruptAction({}); }
    } actionReset;
    int failures = 0;
    try {
        if (!aOptions.IndexDir.empty()) {
            SetIndexFolder(aOptions.IndexDir);
        }
        // Standard output is opened once for all summary lines and committed only after the loop,
        // when no interrupt was thrown.
        TOutputTarget output("-", "");
        output.Open();
        for (const std::string& argument : aOptions.Databases) {
            try {
                struct stat info;
                if (!FileExists(argument) || ::stat(argument.c_str(), &info) != 0) {
                    throw TFileError("Could not read or find file: " + argument);
                }
                if (!S_ISREG(info.st_mode)) {
                    throw TFileError(argument + ": not a regular file; a database is read more "
                                                "than once, so a FIFO or device cannot be one "
                                                "(copy it to a file)");
                }
                const std::string database = ExpandFileName(argument);
                struct stat index;
                const std::string indexName = IndexFileNameOf(database);
                // An index path that exists but is not a regular file, such as a directory, is
                // refused before any build; a missing index file passes this check.
                if (::stat(indexName.c_str(), &index) == 0 && !S_ISREG(index.st_mode)) {
                    throw TFileError(indexName +
                                     ": not a regular file, so it cannot hold the "
                                     "index of " +
                                     argument + "; rename or remove it");
                }
                printer.SetDatabase(database);
                // Only with --force is the builder run here; Start returning false is taken as an
                // interrupt.
                if (aOptions.Force) {
                    TKVIndex builder;
                    builder.AddDatabase(database);
                    builder.OnProgress(progress);
                    builder.SetStopToken(stop.Token());
                    if (!builder.Start()) {
                        throw TInterrupted();
                    }
                }
                TDBIndexReader reader(database, progress, stop.Token());
                printer.EndLine();
                // The summary's occurrence total is the sum of count over every directory entry of
                // the index.
                uint64_t occurrences = 0;
                for (const TFilePosEntry& entry : reader.Directory()) {
                    occurrences += entry.count;
                }
                // A second reader is opened only to learn the file's type; "Unknown" gives a
                // warning, and the database still counts as a success.
                if (TSequentialSequenceFileReader(database).mySequenceType == "Unknown") {
                    std::cerr << "varnelle-cli: warning: " << argument
                              << " holds no FASTA or FASTQ records; its index holds no k-mers\n";
                }
                output.Write(reader.IndexFileName() + ": " + std::to_string(reader.SequenceCount) +
                             " sequences, " + std::to_string(occurrences) + " k-mer occurrences\n");
                // Flushed per database so its line is out before the next, possibly long, build
                // starts.
                output.Flush();
            } catch (const TInterrupted&) {
                throw;
            } catch (const TStopRequested&) {
                throw TInterrupted();
            } catch (const std::exception& e) {
                // A failure that comes while the interrupt flag is set is treated as the
                // interrupt, not as a failure of this database.
                if (Interrupted()) {
                    throw TInterrupted();
                }
                printer.EndLine();
                std::cerr << "varnelle-cli: " << e.what() << '\n';
                ++failures;
            }
            // Checked after each database as well, so a signal that arrives after a success stops
            // the loop before the next database.
            if (Interrupted()) {
                throw TInterrupted();
            }
        }
        output.Commit();
    } catch (const TInterrupted&) {
        AcknowledgeInterrupt();
        printer.EndLine();
        std::cerr << "varnelle-cli: " << InterruptText() << '\n';
        // Returns the exit code of the interrupt, 130 for SIGINT and 143 for SIGTERM as the header
        // states.
        return InterruptExitCode();
    } catch (const std::exception& e) {
        // Standard output failed: the summary lines are the command's result.
        printer.EndLine();
        std::cerr << "varnelle-cli: " << e.what() << '\n';
        return 1;
    }
    // Exit 1 when at least one database failed, even though the others were indexed.
    return failures == 0 ? 0 : 1;
}

} // namespace

void AddIndexCommand(CLI::App& aApp)
{
    // Held by a shared_ptr because CLI11 writes into its members during the parse and the
    // callback, which runs later, keeps them alive.
    auto options = std::make_shared<TIndexOptions>();
    CLI::App* command =
        aApp.add_subcommand("index", "Build the k-mer index (.kvidx) beside each database");
    command->footer("An index whose database changed is rebuilt; an up-to-date one is only "
                    "checked.\nThe build stays under 1 GB of memory and uses a temporary "
                    "\"idx\" folder beside the database.");
    command->add_flag("-f,--force", options->Force, "Rebuild the index even when it is up to date");
    CLI::Option* quiet = command->add_flag("-q,--quiet", options->Quiet, "Show no progress");
    command
        ->add_flag("--verbose", options->Verbose,
                   "Off a terminal, show every progress text, each share read included")
        ->excludes(quiet);
    command
        ->add_option("--index-dir", options->IndexDir,
                     "Keep the index files in DIR instead of beside the databases")
        ->type_name("DIR");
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
