#pragma once

#include "query/KV_QueryEntry.h"

#include <functional>
#include <string>
#include <string_view>

// The export of hits as aligned FASTA pairs, from the desktop app and the command line alike.

// The lines of the aligned FASTA pairs that ExportHits writes, without line ends, handed to
// aWriteLine one by one. Throws what the database readers throw.
void WriteExportRecords(const TQueryResult& aHits,
                        const std::function<void(std::string_view aLine)>& aWriteLine);

// Writes the hits as aligned FASTA pairs, in the order given: ">" + the record name as read
// again from the database at the hit's position, the query as aligned with Offset1 leading "-",
// ">" + DB_SampleName, the record as aligned with Offset2 leading "-". The file is replaced only
// when complete. Throws TFileError when it cannot be written.
void ExportHits(const TQueryResult& aHits, const std::string& aFileName);
