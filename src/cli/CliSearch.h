#pragma once

namespace CLI {
class App;
}

// Adds `search [options] QUERY DB...`: searches every record of the query file (or the one record
// at or after the position of a "[" + byte position + "]" prefix) against the databases, building
// missing or stale indexes first. Hits go to standard output (or -o FILE) as text, tsv, paf or
// json; --export writes them as aligned FASTA pairs. Ends the parse with CLI::RuntimeError
// carrying exit code 1 on an error and 130 when interrupted.
void AddSearchCommand(CLI::App& aApp);
