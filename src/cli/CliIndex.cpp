#include "cli/CliIndex.h"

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
#include <filesystem>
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

// Writes progress texts to standard error: line by line, or, on a terminal, the "Indexing"
// percentages as one bar that is redrawn in place.
class TProgressPrinter
{
public:
    explicit TProgressPrinter(bool aTerminal)
        : fTerminal(aTerminal)
    {
    }
    ~TProgressPrinter() { EndBar(); }

    void SetDatabase(const std::string& aName) { fDatabase = ExtractFileName(aName); }

    void Show(const std::string& aText)
    {
        if (fTerminal) {
            const auto stampEnd = aText.find("] ");
            const std::string body = aText[0] == '[' && stampEnd != std::string::npos
                                         ? aText.substr(stampEnd + 2)
                                         : aText;
            if (body.rfind("Indexing ", 0) == 0) {
                DrawBar(aText.substr(0, aText.size() - body.size()), std::atof(body.c_str() + 9));
                return;
            }
            EndBar();
        }
        std::cerr << aText << '\n' << std::flush;
    }

    // Closes the bar's line so that the next text starts on a line of its own.
    void EndBar()
    {
        if (fBarShown) {
            std::cerr << '\n' << std::flush;
            fBarShown = false;
        }
    }

private:
    void DrawBar(const std::string& aStamp, double aPercent)
    {
        constexpr int Width = 30;
        const int filled = std::clamp(static_cast<int>(aPercent / 100 * Width + 0.5), 0, Width);
        char percent[16];
        std::snprintf(percent, sizeof percent, "%5.1f%%", aPercent);
        std::cerr << '\r' << aStamp << "Indexing " << fDatabase << " ["
                  << std::string(static_cast<std::size_t>(filled), '#')
                  << std::string(static_cast<std::size_t>(Width - filled), ' ') << "] " << percent
                  << "\x1b[K" << std::flush;
        fBarShown = true;
    }

    bool fTerminal;
    bool fBarShown = false;
    std::string fDatabase;
};

// The name the index stores: the absolute path, as the desktop program passes it.
std::string DatabasePath(const std::string& aArgument)
{
    std::error_code error;
    const auto absolute = std::filesystem::absolute(aArgument, error);
    return error ? aArgument : absolute.lexically_normal().string();
}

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

    TProgressPrinter printer(::isatty(STDERR_FILENO) == 1);
    const TIndexProgressEventType progress = [&printer](const void*, const std::string& aText) {
        printer.Show(aText);
    };
    int failures = 0;
    for (const std::string& argument : aOptions.Databases) {
        try {
            if (!FileExists(argument)) {
                throw TFileError("Could not read or find file: " + argument);
            }
            const std::string database = DatabasePath(argument);
            printer.SetDatabase(database);
            if (aOptions.Force) {
                TKVIndex builder;
                builder.AddDatabase(database);
                builder.OnProgress(progress);
                builder.Start();
            }
            TDBIndexReader reader(database, progress);
            printer.EndBar();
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
            printer.EndBar();
            std::cerr << "varnelle-cli: interrupted\n";
            return 130;
        } catch (const std::exception& e) {
            printer.EndBar();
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
