#pragma once

namespace CLI {
class App;
}

// Adds `merge --query FILE [--query-shards MANIFEST] --shards MANIFEST... [--format F] [-o FILE]
// RESULT...`: joins the JSON results of searches of query chunks against database parts (cut by
// `split`) into the result one search of the whole query file against the whole databases gives,
// in any output format: record numbers and byte positions of the original databases, hits
// ordered by matches, then database (in the order of --shards), then record number. With the
// manifest of the query chunks, every result must be one search of one chunk against one part,
// and a (chunk, part) pair without its result is an error that names it.
void AddMergeCommand(CLI::App& aApp);
