#pragma once

namespace CLI {
class App;
}

// Adds `index [--force] DB...`: builds the k-mer index of each database beside it. Progress goes
// to standard error (a progress bar when that is a terminal), one summary line per database to
// standard output. Ends the program's parse with CLI::RuntimeError carrying a non-zero exit code
// when a database failed (exit 1) or the build was interrupted (exit 130).
void AddIndexCommand(CLI::App& aApp);
