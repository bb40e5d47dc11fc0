#pragma once

namespace CLI {
class App;
}

// Adds `merge --query FILE --shards MANIFEST... [--format F] [-o FILE] RESULT...`: joins the
// JSON results of searches of query chunks against database parts (cut by `split`) into the
// result one search of the whole query file against the whole databases gives, in any output
// format: record numbers and byte positions of the original databases, hits ordered by matches,
// then database (in the order of --shards), then record number.
void AddMergeCommand(CLI::App& aApp);
