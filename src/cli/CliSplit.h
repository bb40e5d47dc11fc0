#pragma once

namespace CLI {
class App;
}

// Adds `split --parts N [-d DIR] DB`: cuts a FASTA/FASTQ database at record boundaries into N
// parts of about equal size, DIR/STEM.part1.EXT ... DIR/STEM.partN.EXT for DB = STEM.EXT (EXT
// ".seq" when DB has none), and writes the shard manifest DIR/STEM.EXT.shards that `merge` needs
// to place the parts' hits in the original (CliShards.h). Part k + 1 begins at the first record
// that begins at or after k/N of the database's bytes; records are numbered as the indexer
// numbers them. The parts and then the manifest take their names only when all are complete and
// synced. Refuses gzip-compressed and UTF-16 databases, whose bytes are not the positions of their
// records, and more parts than the database has records.
void AddSplitCommand(CLI::App& aApp);
