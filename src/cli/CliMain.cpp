// varnelle-cli: the command-line front end. It parses arguments, calls the core, prints, and
// returns an exit code; every error ends as one line on standard error and a non-zero exit.

#include "cli/CliIndex.h"
#include "cli/CliSearch.h"
#include "platform/KV_Platform.h"
#include "sequence/KV_SequenceHandler.h"

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    InitializeLookUpTables();
    SetShowMessageHook([](const std::string& aText) { std::cerr << aText << '\n'; });

    CLI::App app{"Varnelle: search DNA query sequences against indexed FASTA/FASTQ read "
                 "databases.",
                 "varnelle-cli"};
    app.set_version_flag("--version", "varnelle-cli " + ProductVersion());
    app.require_subcommand(0, 1);
    AddIndexCommand(app);
    AddSearchCommand(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    try {
        if (app.get_subcommands().empty()) {
            std::cout << app.help();
        }
    } catch (const std::exception& e) {
        std::cerr << "varnelle-cli: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
