#pragma once

namespace CLI {
class App;
}

// Adds `search [options] QUERY DB...`: searches every record of the query file (or the one record
// at or after the position of a "[" + byte position + "]" prefix) against the databases, building
// missing or stale indexes first. Hits go to standard output (or -o FILE, see TOutputTarget) as
// text, tsv, paf or json; --export writes them as aligned FASTA pairs. A database listed twice is
// searched once, with a warning. Option values out of range are usage errors (exit code 2, from
// the parse). Ends the parse with CLI::RuntimeError carrying exit code 1 on an error and 128 +
// the signal's number when interrupted (130 SIGINT, 143 SIGTERM).
void AddSearchCommand(CLI::App& aApp);
