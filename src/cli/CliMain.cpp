// varnelle-cli: the command-line front end. It parses arguments, calls the core, prints, and
// returns an exit code: 0 success (also without hits), 1 runtime error, 2 usage error, 130 after
// Ctrl-C (SIGINT), 143 after SIGTERM. Every error ends as one line on standard error.

#include "cli/CliIndex.h"
#include "cli/CliMerge.h"
#include "cli/CliOutput.h"
#include "cli/CliSearch.h"
#include "cli/CliSignals.h"
#include "cli/CliSplit.h"
#include "platform/KV_Platform.h"
#include "sequence/KV_SequenceHandler.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace {

constexpr int UsageErrorExitCode = 2;

// A standard descriptor that the caller closed gets /dev/null opened read-only in its place:
// no file that the program opens can take its number, and writing to it fails (EBADF).
void GuardStandardDescriptors()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            ::open("/dev/null", O_RDONLY);
        }
    }
}

// The text of a parse error on one line.
std::string OneLine(std::string aText)
{
    for (char& c : aText) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!aText.empty() && aText.back() == ' ') {
        aText.pop_back();
    }
    return aText;
}

// Exit code 1 with a message when anything printed through std::cout could not be written.
int CheckStandardOutput(int aExitCode)
{
    errno = 0;
    std::cout.flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
        std::cerr << "varnelle-cli: standard output: cannot write: "
                  << (errno != 0 ? std::strerror(errno) : "write error") << '\n';
        return aExitCode == 0 ? 1 : aExitCode;
    }
    return aExitCode;
}

// Writes aText to standard output; exit code 1 with a message when that fails.
int WriteStandardOutput(const std::string& aText)
{
    try {
        TOutputTarget output("-", "");
        output.Open();
        output.Write(aText);
        output.Commit();
    } catch (const std::exception& e) {
        std::cerr << "varnelle-cli: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    GuardStandardDescriptors();
    InstallSignalHandlers();
    InitializeLookUpTables();
    SetShowMessageHook([](const std::string& aText) { std::cerr << aText << '\n'; });

    CLI::App app{"Varnelle: search DNA query sequences against indexed FASTA/FASTQ read "
                 "databases.",
                 "varnelle-cli"};
    app.set_version_flag("--version", "varnelle-cli " + ProductVersion());
    app.require_subcommand(0, 1);
    app.footer("Exit status: 0 success (also without hits), 1 error, 2 usage error, 130 "
               "interrupted (SIGINT), 143 terminated (SIGTERM).");
    AddIndexCommand(app);
    AddSearchCommand(app);
    AddSplitCommand(app);
    AddMergeCommand(app);

    int exitCode = 0;
    try {
        app.parse(argc, argv);
        if (app.get_subcommands().empty()) {
            exitCode = WriteStandardOutput(app.help());
        }
    } catch (const CLI::RuntimeError& e) {
        // A command's own failure, reported by the command.
        exitCode = e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            std::ostringstream text; // --help, --version
            app.exit(e, text, std::cerr);
            exitCode = WriteStandardOutput(text.str());
        } else {
            const auto commands = app.get_subcommands();
            const std::string help = "varnelle-cli " +
                                     (commands.empty() ? "" : commands.front()->get_name() + " ") +
                                     "--help";
            std::cerr << "varnelle-cli: " << OneLine(e.what()) << " (see " << help << ")\n";
            exitCode = UsageErrorExitCode;
        }
    } catch (const std::exception& e) {
        std::cerr << "varnelle-cli: " << e.what() << '\n';
        exitCode = 1;
    }
    return CheckStandardOutput(exitCode);
}
