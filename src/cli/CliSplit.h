#pragma once

namespace CLI {
class App;
}

// Adds `split --parts N [-d DIR] DB`: cuts a FASTA/FASTQ database at record boundaries into N
// parts of about equal size, DIR/STEM.part1.EXT ... DIR/STEM.partN.EXT for DB = STEM.EXT (EXT
// ".seq" when DB has none), and writes the shard manifest DIR/STEM.EXT.shards that `merge` needs
// to place the parts' hits in the original (CliShards.h).
void AddSplitCommand(CLI::App& aApp);
