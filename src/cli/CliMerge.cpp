/*
 * Joins the JSON hit lists of searches run over query chunks and database parts, as split cuts
 * them, into the output of one search over the whole files. RunMerge reads the whole query file
 * for names, lengths and record numbers and maps each part file name from the shard manifests to
 * its database and a global part number. Each hit of each result is then matched to its query and
 * part, moved to whole-database coordinates by adding the part's FirstId and Offset, checked
 * against duplicates and appended to its query. With --query-shards every result must answer one
 * (chunk, part) pair and CheckAllPairs requires all pairs; finally each query's hits are sorted
 * and streamed through THitWriter.
 */
#include "cli/CliMerge.h"

#include "cli/CliBlast.h"
#include "cli/CliFormat.h"
#include "cli/CliOutput.h"
#include "cli/CliShards.h"
#include "platform/KV_Platform.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SequentialFileReader.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>

namespace {

// Floats parsed straight to float: the search writes the shortest text that reads back exactly.
using TJson = nlohmann::
    basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// Bound to the options in AddMergeCommand; Format is checked against OutputFormatNames() at parse
// time, and an empty Columns gives BLAST's standard twelve.
struct TMergeOptions
{
    std::string Query;
    std::string QueryManifest;
    std::vector<std::string> Manifests;
    std::string Format = "text";
    std::string Columns;
    std::string Output;
    std::vector<std::string> Results;
};

// One record with sequence data of the whole query file; hits are attached to it by its Name,
// which RunMerge requires to be unique.
struct TMergeQuery
{
    std::string Name;
    uint64_t Length = 0;
    // 0-based number of the record in the query file, as split counts records.
    int64_t Record = 0;
    // The hits with the number of their database, in the order they were read.
    std::vector<std::pair<std::size_t, TQueryEntry>> Hits;
    // The query as its first hit has it, shared by the hits that have it alike.
    std::shared_ptr<const std::string> AlignedQuery;
};

// Where a part lies: Database indexes the manifests in --shards order, and Number indexes
// partNames and is the second member of a TPair.
struct TPlace
{
    std::size_t Database = 0;
    const TShardPart* Part = nullptr;
    std::size_t Number = 0; // of the part among the parts of all databases
};

// One search of a query chunk against a database part.
using TPair = std::pair<std::size_t, std::size_t>; // query chunk, part among all parts

// The records of the whole query file as a search reads them: those with sequence data.
std::vector<TMergeQuery> ReadQueries(const std::string& aFileName, int64_t& aRecords)
{
    // Anything the reader does not classify as FASTA or FASTQ is refused before any record is
    // read.
    TSequentialSequenceFileReader reader(aFileName);
    if (reader.mySequenceType != "FASTA" && reader.mySequenceType != "FASTQ") {
        throw TFormatError(aFileName + ": no FASTA or FASTQ records");
    }
    std::vector<TMergeQuery> queries;
    TSimpleSequenceSample sample;
    int64_t next = 0;
    int64_t record = 0;
    // Every call, the one that returns a negative value and ends the loop included, counts as a
    // record, so Record numbers run over all records as split counts them and aRecords can be
    // compared with a manifest's Records.
    do {
        sample = {};
        next = reader.ReadSample(sample);
        // A record without sequence data gets no query but still takes a record number.
        if (!sample.SSSeq.empty()) {
            queries.push_back({sample.Name, sample.SSSeq.size(), record, {}, {}});
        }
        ++record;
    } while (next >= 0);
    aRecords = record;
    return queries;
}

// Every field is read with at(), so a missing key or a value of the wrong type throws a JSON
// exception, which RunMerge reports as not a JSON search result; the local bounds are read only
// when IsLocal is present and true.
TQueryEntry ReadHit(const TJson& aHit)
{
    TQueryEntry hit;
    hit.DB_Name = aHit.at("DB_Name").get<std::string>();
    hit.DB_SeqId = aHit.at("DB_SeqId").get<int64_t>();
    hit.DB_FilePosition = aHit.at("DB_FilePosition").get<int64_t>();
    hit.DB_SampleName = aHit.at("DB_SampleName").get<std::string>();
    hit.SetAlignedQuery(aHit.at("Sequence1").get<std::string>());
    hit.Offset1 = aHit.at("Offset1").get<uint32_t>();
    hit.SetAlignedRecord(aHit.at("Sequence2").get<std::string>());
    hit.Offset2 = aHit.at("Offset2").get<uint32_t>();
    hit.Identity = aHit.at("Identity").get<float>();
    hit.Matches = aHit.at("Matches").get<uint32_t>();
    hit.Mismatches = aHit.at("Mismatches").get<uint32_t>();
    hit.GapCount1 = aHit.at("GapCount1").get<uint32_t>();
    hit.GapCount2 = aHit.at("GapCount2").get<uint32_t>();
    hit.IsRevCompDirection = aHit.at("IsRevCompDirection").get<bool>();
    if (aHit.value("IsLocal", false)) {
        hit.IsLocal = true;
        hit.LocalStart1 = aHit.at("LocalStart1").get<uint32_t>();
        hit.LocalEnd1 = aHit.at("LocalEnd1").get<uint32_t>();
        hit.LocalStart2 = aHit.at("LocalStart2").get<uint32_t>();
        hit.LocalEnd2 = aHit.at("LocalEnd2").get<uint32_t>();
    }
    return hit;
}

// Throws TFormatError unless every (query chunk, part) pair has its result: one with hits or one
// of aWithoutHits results without, which cannot tell which pair they answer. A missing pair is
// named when all other results have hits; otherwise the pairs it may be are.
void CheckAllPairs(const std::vector<std::string>& aChunks,
                   const std::vector<std::string>& aParts,
                   const std::map<TPair, std::string>& aResultOf,
                   std::size_t aWithoutHits)
{
    // With 2 chunks and 3 parts, 6 results are expected; given counts the pairs that have a result
    // with hits plus the results without hits.
    const std::size_t expected = aChunks.size() * aParts.size();
    const std::size_t given = aResultOf.size() + aWithoutHits;
    if (given == expected) {
        return;
    }
    const std::string counts = std::to_string(given) + " results for " +
                               std::to_string(aChunks.size()) + " query chunk(s) x " +
                               std::to_string(aParts.size()) + " part(s)";
    // More than expected can only come from an extra result without hits, since a second result
    // with hits for a pair is refused earlier.
    if (given > expected) {
        throw TFormatError(counts + ": is a result without hits given twice?");
    }
    // Lists each pair with no result with hits; when no result lacks hits these are exactly the
    // missing pairs, otherwise the missing ones are among them, e.g. 4 pairs with hits and 1
    // result without give 1 missing among 2 open pairs.
    std::string open;
    for (std::size_t c = 0; c < aChunks.size(); ++c) {
        for (std::size_t p = 0; p < aParts.size(); ++p) {
            if (!aResultOf.count({c, p})) {
                open += (open.empty() ? "" : ", ") + aChunks[c] + " against " + aParts[p];
            }
        }
    }
    if (aWithoutHits == 0) {
        throw TFormatError(counts + ": no result of " + open);
    }
    throw TFormatError(counts + ": " + std::to_string(expected - given) + " missing among " + open +
                       " (a result without hits does not say which search it answers)");
}

int RunMerge(const TMergeOptions& aOptions)
{
    try {
        if (!FileExists(aOptions.Query)) {
            throw TFileError("Could not find file: " + aOptions.Query);
        }
        int64_t queryRecords = 0;
        std::vector<TMergeQuery> queries = ReadQueries(aOptions.Query, queryRecords);
        std::map<std::string, std::size_t> queryByName;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            // Hits name their query only by QueryName, so two queries with one name could not be
            // told apart.
            if (!queryByName.emplace(queries[i].Name, i).second) {
                throw TFormatError(aOptions.Query + ": the query name '" + queries[i].Name +
                                   "' repeats, so hits cannot be told apart; give each query "
                                   "its own name");
            }
        }

        // The query chunk of every query: all in one without a query manifest.
        std::vector<std::size_t> chunkOf(queries.size(), 0);
        std::vector<std::string> chunkNames = {aOptions.Query};
        if (!aOptions.QueryManifest.empty()) {
            const TShardManifest chunks = ReadManifest(aOptions.QueryManifest);
            // The query manifest must match the query file in record count and byte size, or its
            // chunk ranges would put queries in the wrong chunks.
            if (chunks.Records != queryRecords || chunks.Bytes != GetFileSize(aOptions.Query)) {
                throw TFormatError(aOptions.QueryManifest + " does not describe " + aOptions.Query +
                                   ": its chunks were cut from " + chunks.Original);
            }
            chunkNames.clear();
            for (const TShardPart& chunk : chunks.Parts) {
                chunkNames.push_back(chunk.FileName);
            }
            // Queries are in record order and chunks hold consecutive record ranges, so c only
            // moves forward: with chunks of 100 records from FirstId 0 and 100, record 150 is not
            // below 0 + 100, so c becomes 1, and 150 is below 100 + 100.
            for (std::size_t q = 0, c = 0; q < queries.size(); ++q) {
                while (queries[q].Record >= chunks.Parts[c].FirstId + chunks.Parts[c].Records) {
                    ++c;
                }
                chunkOf[q] = c;
            }
        }

        std::vector<TShardManifest> manifests;
        std::map<std::string, TPlace> places; // part file name -> place in an original
        std::vector<std::string> partNames;
        std::string databaseList;
        uint64_t databaseBases = 0;
        // All manifests are read before any part is taken by address, so the pointers stored in
        // places are not invalidated by the vector growing.
        for (const std::string& name : aOptions.Manifests) {
            manifests.push_back(ReadManifest(name));
        }
        for (std::size_t d = 0; d < manifests.size(); ++d) {
            databaseList += (databaseList.empty() ? "" : ", ") + manifests[d].Original;
            // The bases of all databases together give DatabaseBases, which the output uses for
            // E-values.
            databaseBases += static_cast<uint64_t>(manifests[d].Bases);
            for (std::size_t d2 = 0; d2 < d; ++d2) {
                if (manifests[d2].Original == manifests[d].Original) {
                    throw TFormatError(aOptions.Manifests[d] + " and " + aOptions.Manifests[d2] +
                                       " describe the same database " + manifests[d].Original);
                }
            }
            for (const TShardPart& part : manifests[d].Parts) {
                partNames.push_back(part.FileName);
                // Hits are matched to parts by file name alone, so a part name may appear in only
                // one manifest.
                if (!places.emplace(part.FileName, TPlace{d, &part, partNames.size() - 1}).second) {
                    throw TFormatError("two shard manifests list a part named " + part.FileName);
                }
            }
        }

        // One hit per query, database record and strand: a second one means a result was given
        // twice.
        std::set<std::tuple<std::size_t, std::size_t, int64_t, bool>> seen;
        // With a query manifest every result is one search of a chunk against a part: the pair
        // that its hits show, or none for a result without hits.
        std::map<TPair, std::string> resultOf;
        std::size_t resultsWithoutHits = 0;
        for (const std::string& resultName : aOptions.Results) {
            std::ifstream in(resultName, std::ios::binary);
            if (!in) {
                throw TFileError("Could not read or find file: " + resultName);
            }
            TJson result;
            try {
                result = TJson::parse(in);
                if (!result.is_array()) {
                    throw TFormatError("not a list of hits");
                }
                // The (chunk, part) pair of the previous hit of this result; it stays empty for a
                // result without hits.
                std::optional<TPair> pair;
                for (const TJson& item : result) {
                    TQueryEntry hit = ReadHit(item);
                    const std::string queryName = item.at("QueryName").get<std::string>();
                    const auto query = queryByName.find(queryName);
                    if (query == queryByName.end()) {
                        throw TFormatError("the query '" + queryName + "' is not in " +
                                           aOptions.Query);
                    }
                    // Only the file name of DB_Name is looked up, so parts searched from any
                    // folder still match their manifest.
                    const auto place = places.find(ExtractFileName(hit.DB_Name));
                    if (place == places.end()) {
                        throw TFormatError("a hit in " + hit.DB_Name +
                                           ", which no shard manifest lists");
                    }
                    const TShardPart& part = *place->second.Part;
                    // DB_SeqId and DB_FilePosition are still relative to the part here and must
                    // lie within its Records and Bytes.
                    if (hit.DB_SeqId < 0 || hit.DB_SeqId >= part.Records ||
                        hit.DB_FilePosition < 0 || hit.DB_FilePosition >= part.Bytes) {
                        throw TFormatError("a hit in " + hit.DB_Name +
                                           " lies outside the part its manifest describes");
                    }
                    const TPair hitPair{chunkOf[query->second], place->second.Number};
                    // Without --query-shards a result may mix chunks and parts, so this check
                    // applies only with a query manifest.
                    if (pair && *pair != hitPair && !aOptions.QueryManifest.empty()) {
                        throw TFormatError(
                            "hits of " + chunkNames[pair->first] + " against " +
                            partNames[pair->second] + " and of " + chunkNames[hitPair.first] +
                            " against " + partNames[hitPair.second] +
                            ": with --query-shards each result must be one search of one "
                            "query chunk against one part");
                    }
                    pair = hitPair;
                    const std::size_t database = place->second.Database;
                    hit.DB_Name = manifests[database].Original;
                    // Moves the hit into whole-database coordinates: a hit in record 5 of a part
                    // with FirstId 1000 becomes record 1005, and its file position is shifted by
                    // the part's Offset likewise.
                    hit.DB_SeqId += part.FirstId;
                    hit.DB_FilePosition += part.Offset;
                    // The key includes the strand, so a forward and a reverse hit of the same
                    // record may both appear, but a repeat of either is refused.
                    if (!seen.emplace(query->second, database, hit.DB_SeqId, hit.IsRevCompDirection)
                             .second) {
                        throw TFormatError("a hit of '" + queryName + "' in record " +
                                           std::to_string(hit.DB_SeqId) + " of " + hit.DB_Name +
                                           " came twice: is a result given twice?");
                    }
                    // The first hit's aligned query is kept, and each later hit whose aligned
                    // query is equal to it takes the shared pointer, so identical text is held
                    // once per query.
                    std::shared_ptr<const std::string>& shared =
                        queries[query->second].AlignedQuery;
                    if (!shared) {
                        shared = hit.Query;
                    } else if (*shared == *hit.Query) {
                        hit.Query = shared;
                    }
                    queries[query->second].Hits.emplace_back(database, std::move(hit));
                }
                if (aOptions.QueryManifest.empty()) {
                    continue;
                }
                // A result without hits names no pair, so it is only counted and CheckAllPairs
                // weighs it against the open pairs.
                if (!pair) {
                    ++resultsWithoutHits;
                } else if (!resultOf.emplace(*pair, resultName).second) {
                    throw TFormatError("a second result of " + chunkNames[pair->first] +
                                       " against " + partNames[pair->second] + " besides " +
                                       resultOf[*pair]);
                }
            } catch (const TJson::exception& e) {
                // Errors inside one result, from the parser, ReadHit or the checks above, are
                // reported with that result's file name in front.
                throw TFormatError(resultName + ": not a JSON search result: " + e.what());
            } catch (const TFormatError& e) {
                throw TFormatError(resultName + ": " + e.what());
            }
        }

        if (!aOptions.QueryManifest.empty()) {
            CheckAllPairs(chunkNames, partNames, resultOf, resultsWithoutHits);
        }

        std::vector<std::string> inputs = {aOptions.Query};
        inputs.insert(inputs.end(), aOptions.Manifests.begin(), aOptions.Manifests.end());
        inputs.insert(inputs.end(), aOptions.Results.begin(), aOptions.Results.end());
        TOutputTarget output(aOptions.Output, "-o");
        output.Open(inputs);
        // The text goes on to the output as it is made; write errors come out of its stream.
        TForwardingStreamBuf textBuffer([&output](std::string_view aText) { output.Write(aText); });
        std::ostream text(&textBuffer);
        // With badbit in exceptions, an exception thrown by output.Write leaves the writer's calls
        // and ends in the catch below with exit 1.
        text.exceptions(std::ios::badbit);
        THitWriter writer(text, ParseOutputFormat(aOptions.Format),
                          aOptions.Columns.empty() ? std::vector<TBlastColumn>{}
                                                   : ParseBlastColumns(aOptions.Columns));
        std::vector<TQueryInfo> queryInfos;
        for (const TMergeQuery& query : queries) {
            queryInfos.push_back({query.Name, query.Length, databaseList, databaseBases});
        }
        // Begin receives every query, those without hits included, before the first WriteQuery.
        writer.Begin(queryInfos);
        for (TMergeQuery& query : queries) {
            // The order of one search: matches highest first, then database, then record.
            std::stable_sort(query.Hits.begin(), query.Hits.end(),
                             [](const auto& a, const auto& b) {
                                 // Ordering: Matches 95 comes before 90; with equal Matches
                                 // database 0 comes before database 1, then the lower record;
                                 // stable_sort keeps read order for hits that tie on all three,
                                 // such as both strands of one record.
                                 return std::tuple(b.second.Matches, a.first, a.second.DB_SeqId) <
                                        std::tuple(a.second.Matches, b.first, b.second.DB_SeqId);
                             });
            TQueryResult hits;
            hits.reserve(query.Hits.size());
            for (auto& [database, hit] : query.Hits) {
                // The hits are moved out of query.Hits, which is not read again.
                hits.push_back(std::move(hit));
            }
            writer.WriteQuery({query.Name, query.Length, databaseList, databaseBases}, hits);
            // Flushing after each query hands its text to the output instead of letting it collect
            // in the buffer.
            text.flush();
        }
        writer.Finish();
        text.flush();
        // Commit is reached only when every query and the writer's Finish were written; an
        // exception before it skips it.
        output.Commit();
    } catch (const std::exception& e) {
        std::cerr << "varnelle-cli: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

void AddMergeCommand(CLI::App& aApp)
{
    // Held by a shared_ptr because CLI11 writes into its members during the parse and the
    // callback, which runs later, keeps them alive.
    auto options = std::make_shared<TMergeOptions>();
    CLI::App* command = aApp.add_subcommand(
        "merge", "Join JSON results of searches over query chunks and database parts into the "
                 "result of one search over the whole files");
    command
        ->add_option("--query", options->Query,
                     "The whole query file the chunks were cut from (query order and lengths)")
        ->required()
        ->type_name("FILE");
    command
        ->add_option("--query-shards", options->QueryManifest,
                     "The manifest split wrote for the query chunks: then every (chunk, part) "
                     "pair must have its result, each from one search of one chunk against one "
                     "part")
        ->type_name("MANIFEST");
    // The order of the manifests sets the database numbers that break ties in the hit order, and
    // the comma delimiter lets one option name several manifests.
    command
        ->add_option("--shards", options->Manifests,
                     "Shard manifests written by split, one per database, in the order the "
                     "databases are searched (repeat the option or separate them with commas)")
        ->required()
        ->allow_extra_args(false)
        ->delimiter(',')
        ->type_name("MANIFEST");
    command->add_option("--format", options->Format, "Output format")
        ->default_val("text")
        ->check(CLI::IsMember(OutputFormatNames()));
    command
        ->add_option("--columns", options->Columns,
                     "Columns of blast6 and blast7, as for search --columns")
        ->type_name("LIST")
        ->check(CLI::Validator(BlastColumnsError, "", "columns"));
    command
        ->add_option("-o,--output", options->Output,
                     "Write the result to FILE (\"-\": standard output)")
        ->type_name("FILE");
    command
        ->add_option("RESULT", options->Results,
                     "JSON results of `search --format json` over the parts, in any order")
        ->required()
        ->type_name("FILE");
    command->callback([options] {
        const int code = RunMerge(*options);
        // A non-zero result ends the parse with CLI::RuntimeError carrying that code; RunMerge has
        // already printed the message.
        if (code != 0) {
            throw CLI::RuntimeError(code);
        }
    });
}
