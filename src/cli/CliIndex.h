#pragma once

namespace CLI {
class App;
}

// Adds `index [--force] [-q] DB...`: builds the k-mer index of each database beside it. Progress
// goes to standard error (a progress bar when that is a terminal; none with -q), one summary line
// per database to standard output. Ends the program's parse with CLI::RuntimeError carrying a
// non-zero exit code when a database failed or standard output could not be written (exit 1) or
// the build was interrupted (130 SIGINT, 143 SIGTERM).
void AddIndexCommand(CLI::App& aApp);
