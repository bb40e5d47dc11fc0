/*
 * Turns query hits into aligned FASTA text: WriteExportRecords reads each hit's sample back from
 * its database and emits four lines per hit, and ExportHits sends those lines to a FASTA file
 * writer and closes it.
 */
#include "query/KV_HitExport.h"

#include "index/KV_DBIndexer.h"
#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequentialFileWriter.h"

#include <map>
#include <memory>

void WriteExportRecords(const TQueryResult& aHits,
                        const std::function<void(std::string_view aLine)>& aWriteLine)
{
    // One reader per database, opened when its first hit comes.
    std::map<std::string, std::unique_ptr<TRandomSequenceReader>> readers;
    for (const auto& hit : aHits) {
        // A new database name inserts an empty pointer here, so each database's reader is opened
        // once and reused for that database's later hits.
        auto& reader = readers[hit.DB_Name];
        if (!reader) {
            reader = std::make_unique<TRandomSequenceReader>(
                hit.DB_Name, AccessPointFileNameOf(IndexFileNameOf(hit.DB_Name)));
        }
        TSimpleSequenceSample sample;
        reader->ReadSample(hit.DB_FilePosition, sample);
        aWriteLine(">" + sample.Name);
        aWriteLine(std::string(hit.Offset1, '-') + hit.AlignedQuery());
        aWriteLine(">" + hit.DB_SampleName);
        aWriteLine(std::string(hit.Offset2, '-') + hit.AlignedRecord());
    }
}

void ExportHits(const TQueryResult& aHits, const std::string& aFileName)
{
    TSequentialSequenceFileWriter writer(aFileName, "FASTA");
    WriteExportRecords(aHits, [&writer](std::string_view aLine) { writer.WriteLine(aLine); });
    writer.Close();
}
