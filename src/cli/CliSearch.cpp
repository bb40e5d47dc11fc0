/*
 * Implements the search subcommand. CLI11 fills a shared TSearchOptions, and the subcommand's
 * callback hands it to RunSearch. RunSearch reads the query records, first copying a FIFO or
 * device to a temporary file. It then narrows the database list to distinct files whose indexes
 * open, and opens the outputs so that they cannot replace any input. Next it runs one TKVQuery per
 * query record over all databases, writing the hits through THitWriter and, with --export, as
 * export records. Interrupts are checked between these steps and become the interrupt exit code,
 * and the outputs are committed only after the last query.
 */
#include "cli/CliSearch.h"

#include "cli/CliFormat.h"
#include "cli/CliOutput.h"
#include "cli/CliProgress.h"
#include "cli/CliSignals.h"
#include "index/KV_DBIndexer.h"
#include "platform/KV_Platform.h"
#include "platform/KV_TaskPool.h"
#include "query/KV_DBIndexReader.h"
#include "query/KV_DBQuery.h"
#include "query/KV_HitExport.h"
#include "query/KV_QueryInput.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequenceSource.h"
#include "sequence/KV_SequentialFileReader.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The most alignment threads -t accepts; far more than any machine this runs on has cores.
constexpr int64_t MaxThreads = 256;

// The values CLI11 writes into; the three thresholds start from a default-constructed
// TSearchSettings, the same values passed to default_val below.
struct TSearchOptions
{
    uint32_t MinMatches = TSearchSettings().MinMatches;
    double MinIdentity = TSearchSettings().MinIdentity;
    bool Local = TSearchSettings().Local;
    std::string Format = "text";
    std::string Columns;
    std::string Output;
    std::string Export;
    // Stays 0 when -t is absent, because the range check only applies to a given value; RunSearch
    // passes it to TThreadLimit unchanged.
    int64_t Threads = 0;
    bool Quiet = false;
    bool Verbose = false;
    std::string Query;
    std::vector<std::string> Databases;
    std::string IndexDir;
};

// One query record as read from the file; records without sequence letters are never stored.
struct TQueryRecord
{
    std::string Name;
    std::string Sequence;
};

// Text that is neither marked as UTF-16 nor free of NUL bytes is most likely UTF-16 without its
// byte-order mark: its letters would be read as garbage.
void RefuseNulBytes(const std::string& aName, const TSimpleSequenceSample& aSample)
{
    // Both the name and the sequence are checked, since either alone can carry the NUL bytes of
    // UTF-16 text.
    if (aSample.Name.find('\0') != std::string::npos ||
        aSample.SSSeq.find('\0') != std::string::npos) {
        throw TFormatError(aName +
                           ": holds NUL bytes (UTF-16 text without byte-order mark?); save it as "
                           "UTF-8 or with a byte-order mark");
    }
}

// The query records: the one at or after the prefix position, or every record of the file.
// aName names the file in messages (the field may name a copy of what a pipe delivered).
std::vector<TQueryRecord> ReadQueries(const std::string& aField, const std::string& aName)
{
    // Splits an optional "[pos]" prefix off the file name.
    const TQueryField field = ParseQueryField(aField);
    if (field.FileName.empty()) {
        throw TFileError("No query sequence specified!");
    }
    if (!FileExists(field.FileName)) {
        throw TFileError("Could not find file: " + aName);
    }
    const std::string& name = aName;
    TOpenedText text = OpenSequenceFile(field.FileName, true);
    // Only text detected as ASCII is checked for NUL bytes; UTF-16 marked by a byte-order mark is
    // decoded and legitimately skipped.
    const bool checkNul = text.Encoding == TTextEncoding::ASCII;
    const std::string compressed =
        text.Text->Compression() == TCompression::None ? "" : " (in its decompressed text)";
    if (text.Type != "FASTA" && text.Type != "FASTQ") {
        throw TFormatError(name + ": no FASTA or FASTQ records" + compressed);
    }
    std::vector<TQueryRecord> queries;
    // The field is longer than its file name only when a prefix was given: "[1234]q.fa" has 10
    // characters against 4 for "q.fa", so a single record is read.
    if (aField.size() != field.FileName.size()) {
        TRandomSequenceReader reader(std::move(text));
        TSimpleSequenceSample sample;
        // The random reader takes the first record starting at or after the byte position, so a
        // position inside a record moves on to the next one.
        reader.ReadSample(field.FilePosition, sample);
        if (sample.SSSeq.empty()) {
            throw TFormatError(name + ": no sequence data at or after byte " +
                               std::to_string(field.FilePosition));
        }
        if (checkNul) {
            RefuseNulBytes(name, sample);
        }
        queries.push_back({sample.Name, sample.SSSeq});
        return queries;
    }
    TSequentialSequenceFileReader reader(std::move(text));
    TSimpleSequenceSample sample;
    // ReadSample returns a negative value at the end; the do-while still handles the sample read
    // by that last call before stopping.
    int64_t next = 0;
    do {
        // Cleared before each read so that a call that sets no fields cannot add the previous
        // record a second time.
        sample = {};
        next = reader.ReadSample(sample);
        if (checkNul) {
            RefuseNulBytes(name, sample);
        }
        // Header-only records are skipped rather than becoming empty queries.
        if (!sample.SSSeq.empty()) {
            queries.push_back({sample.Name, sample.SSSeq});
        }
    } while (next >= 0);
    if (queries.empty()) {
        throw TFormatError(name + ": no record with sequence data" + compressed);
    }
    return queries;
}

// The databases that can be searched, each with its index built or checked here, so that one
// that cannot be read is left out with a warning (even under -q) rather than ending the search.
// When none is left, the search is an error.
std::vector<std::string> UsableDatabases(const std::vector<std::string>& aDatabases,
                                         TProgressPrinter& aPrinter,
                                         bool& aAnyLeftOut)
{
    // Problems are gathered rather than printed at once, so the single-failure case below can turn
    // into the error itself.
    std::vector<std::string> usable;
    std::vector<std::string> problems;
    for (const std::string& database : aDatabases) {
        std::string problem;
        try {
            // Opening first reveals type and encoding, so those are refused before any indexing
            // work.
            const TOpenedText text = OpenSequenceFile(database);
            if (text.Type != "FASTA" && text.Type != "FASTQ") {
                problem = "no FASTA or FASTQ records in " + database;
            } else if (text.Encoding == TTextEncoding::UTF16BE ||
                       text.Encoding == TTextEncoding::UTF16LE) {
                problem = database + ": UTF-16 text cannot be indexed; save it as UTF-8";
            } else {
                // Constructing the reader builds or checks the index, showing progress on the
                // printer; the object is discarded at once, since only success matters here.
                TDBIndexReader index(database,
                                     [&aPrinter](const void*, const TProgress& aProgress) {
                                         aPrinter.Show(aProgress);
                                     });
            }
        } catch (const std::exception& e) {
            // Any failure while opening or indexing becomes this database's problem text instead
            // of ending the search.
            problem = e.what();
        }
        // Ends the progress line on both paths so a following warning starts on a fresh line.
        aPrinter.EndLine();
        if (problem.empty()) {
            usable.push_back(database);
        } else {
            problems.push_back(problem);
        }
    }
    // With nothing left to search, the one cause is the error itself.
    if (usable.empty() && problems.size() == 1) {
        throw TFileError(problems.front());
    }
    for (const std::string& problem : problems) {
        std::cerr << "varnelle-cli: warning: " << problem << "; not searched\n";
        // Makes RunSearch end with exit code 1 even when the remaining databases were searched.
        aAnyLeftOut = true;
    }
    if (usable.empty()) {
        throw TFileError("none of the databases can be searched");
    }
    return usable;
}

// Usage check of the query argument: a "[" ... "]" prefix must hold a byte position.
std::string CheckQueryField(const std::string& aText)
{
    // An empty return is CLI11's sign of a valid value; a query without a "[" prefix needs no
    // check here.
    if (aText.empty() || aText[0] != '[') {
        return {};
    }
    const auto close = aText.find(']');
    // A "[" without "]" is not refused by this check.
    if (close == std::string::npos) {
        return {};
    }
    // The text between the brackets; "[]" gives an empty number, which from_chars rejects.
    const std::string_view number = std::string_view(aText).substr(1, close - 1);
    int64_t position = -1;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), position);
    // The whole number must be consumed: "[12a]" stops at 'a' and "[-5]" parses but is negative,
    // so both are refused.
    if (result.ec != std::errc() || result.ptr != number.data() + number.size() || position < 0) {
        return "'" + std::string(number) +
               "' is not a byte position: the prefix takes a whole number of bytes from 0 up, "
               "as in [1234]queries.fa";
    }
    return {};
}

// Usage check of a percentage: a finite number from 0 to 100, read without the C locale.
std::string CheckPercent(const std::string& aText)
{
    double value = 0;
    // from_chars does not depend on the process locale, so "97.5" is accepted everywhere while
    // "97,5" stops at ',' and fails; "nan" and "inf" parse but fail isfinite.
    const auto result = std::from_chars(aText.data(), aText.data() + aText.size(), value);
    if (result.ec != std::errc() || result.ptr != aText.data() + aText.size() ||
        !std::isfinite(value) || value < 0 || value > 100) {
        return "'" + aText + "' is not a percentage from 0 to 100";
    }
    return {};
}

// A temporary copy of a query that can be read only once (a FIFO, a device), removed at the end.
class TQueryCopy
{
public:
    // Copies are deleted because two objects would both unlink the same temporary file.
    TQueryCopy() = default;
    ~TQueryCopy()
    {
        // Set only once a temporary file was created, so a regular-file query never has anything
        // removed.
        if (!fFileName.empty()) {
            ::unlink(fFileName.c_str());
        }
    }
    TQueryCopy(const TQueryCopy&) = delete;
    TQueryCopy& operator=(const TQueryCopy&) = delete;

    // The query field to read: aField itself for a regular file; otherwise the same prefix and
    // a temporary copy of everything the FIFO or device delivers. Waiting for a writer and for
    // data watches for Ctrl-C and SIGTERM (TInterrupted).
    std::string Field(const std::string& aField)
    {
        const std::string fileName = ParseQueryField(aField).FileName;
        struct stat info;
        // A regular file, a directory, an empty name or one that stat cannot resolve is returned
        // unchanged; ReadQueries reports the missing ones.
        if (fileName.empty() || ::stat(fileName.c_str(), &info) != 0 || S_ISREG(info.st_mode) ||
            S_ISDIR(info.st_mode)) {
            return aField;
        }
        // Non-blocking: opening a FIFO for reading would wait for a writer without end.
        const int source = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (source < 0) {
            throw TFileError(fileName + ": cannot open: " + std::strerror(errno));
        }
        // TMPDIR is honoured only when set and non-empty, otherwise "/tmp".
        const char* folder = std::getenv("TMPDIR");
        std::string temp =
            std::string(folder && *folder ? folder : "/tmp") + "/varnelle-query-XXXXXX";
        // mkostemp replaces the six X's in place, so temp holds the real name afterwards.
        const int copy = ::mkostemp(temp.data(), O_CLOEXEC);
        if (copy < 0) {
            const int error = errno;
            ::close(source);
            throw TFileError(temp + ": cannot create: " + std::strerror(error));
        }
        // Recorded right after creation so the destructor removes the file even when copying later
        // throws.
        fFileName = temp;
        // The data is moved in 64 KiB chunks.
        std::string buffer(1 << 16, '\0');
        std::string failure;
        for (;;) {
            // With a non-blocking source, every read is preceded by this wait; false means an
            // interrupt, and both descriptors are closed before throwing, the file itself left to
            // the destructor.
            if (!WaitReadyOrInterrupted(source, POLLIN)) {
                ::close(source);
                ::close(copy);
                AcknowledgeInterrupt();
                throw TInterrupted();
            }
            const ssize_t got = ::read(source, buffer.data(), buffer.size());
            // A read of 0 bytes is the end of the data.
            if (got == 0) {
                break;
            }
            if (got < 0) {
                // EAGAIN, when the source reported ready but had nothing yet, and EINTR, when a
                // signal cut the read, both go back to waiting.
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                failure = fileName + ": cannot read: " + std::strerror(errno);
                break;
            }
            // A short write counts as a failure.
            if (::write(copy, buffer.data(), static_cast<std::size_t>(got)) != got) {
                failure = temp + ": cannot write: " + std::strerror(errno);
                break;
            }
        }
        ::close(source);
        ::close(copy);
        // Thrown only after both descriptors are closed, so neither leaks.
        if (!failure.empty()) {
            throw TFileError(failure);
        }
        // Keeps the prefix: "[1234]/dev/stdin" copied to "/tmp/varnelle-query-ab12Cd" becomes
        // "[1234]/tmp/varnelle-query-ab12Cd"; this relies on the file name being the tail of the
        // field.
        return aField.substr(0, aField.size() - fileName.size()) + temp;
    }

private:
    std::string fFileName;
};

// The databases as absolute names, each file once: a database listed again (under any name)
// gets a warning and is skipped. Throws TFileError for a database that is missing or cannot be
// read more than once, and for an index name taken by something that is not a regular file.
std::vector<std::string> UniqueDatabases(const std::vector<std::string>& aNames)
{
    std::vector<std::string> databases;
    // A file is identified by device and inode, so different paths, links or relative names of one
    // file are recognised as the same database.
    std::vector<std::pair<struct stat, std::string>> seen;
    for (const std::string& name : aNames) {
        struct stat info;
        if (!FileExists(name) || ::stat(name.c_str(), &info) != 0) {
            throw TFileError("Could not read or find file: " + name);
        }
        // A FIFO or device would deliver its data only once, so it is refused here.
        if (!S_ISREG(info.st_mode)) {
            throw TFileError(name + ": not a regular file; a database is read more than once, "
                                    "so a FIFO or device cannot be one (copy it to a file)");
        }
        // The absolute name is what indexes and the output checks work with.
        const std::string database = ExpandFileName(name);
        struct stat index;
        const std::string indexName = IndexFileNameOf(database);
        // A missing index is fine, since it is built later; only something else already occupying
        // the name is refused.
        if (::stat(indexName.c_str(), &index) == 0 && !S_ISREG(index.st_mode)) {
            throw TFileError(indexName + ": not a regular file, so it cannot hold the index of " +
                             name + "; rename or remove it");
        }
        bool repeated = false;
        // The first listing wins: the warning names it, and the order of first appearances is
        // kept.
        for (const auto& [earlier, earlierName] : seen) {
            if (earlier.st_dev == info.st_dev && earlier.st_ino == info.st_ino) {
                std::cerr << "varnelle-cli: warning: " << name << " is the database " << earlierName
                          << " listed again; it is searched once\n";
                repeated = true;
                break;
            }
        }
        if (!repeated) {
            seen.emplace_back(info, name);
            databases.push_back(database);
        }
    }
    return databases;
}

// Clears the pending interrupt, ends the progress line, prints the interrupt text and returns the
// signal's exit code.
int Interruption(TProgressPrinter& aPrinter)
{
    AcknowledgeInterrupt();
    aPrinter.EndLine();
    std::cerr << "varnelle-cli: " << InterruptText() << '\n';
    return InterruptExitCode();
}

// Returns 0 on success, 1 on an error or when a database was left out, and the interrupt code when
// interrupted.
int RunSearch(const TSearchOptions& aOptions)
{
    // Progress is redrawn in place only when standard error is a terminal.
    TProgressPrinter printer(::isatty(STDERR_FILENO) == 1,
                             VerbosityOf(aOptions.Quiet, aOptions.Verbose));
    bool anyLeftOut = false;
    try {
        if (!aOptions.IndexDir.empty()) {
            // Set before any index is opened, so UsableDatabases builds and checks indexes in that
            // folder.
            SetIndexFolder(aOptions.IndexDir);
        }
        TQueryCopy queryCopy;
        // "-" is standard input: a redirected file is read as it is, a pipe through a copy.
        const std::string queryName = ParseQueryField(aOptions.Query).FileName;
        // "-" becomes /dev/stdin with any prefix kept ("[10]-" gives "[10]/dev/stdin"); TQueryCopy
        // then passes a redirected regular file through and copies a pipe.
        const std::string queryField =
            queryName == "-" ? aOptions.Query.substr(0, aOptions.Query.size() - 1) + "/dev/stdin"
                             : aOptions.Query;
        // queryCopy lives until the end of the try block, so the temporary file outlasts
        // ReadQueries.
        const auto queries = ReadQueries(queryCopy.Field(queryField),
                                         queryName == "-" ? "standard input" : queryName);
        // Duplicates are removed before indexing, so a repeated database is indexed only once.
        const std::vector<std::string> databases =
            UsableDatabases(UniqueDatabases(aOptions.Databases), printer, anyLeftOut);
        // Checked after indexing, which can be long, and before any output file is opened.
        if (Interrupted()) {
            return Interruption(printer);
        }
        std::string databaseList;
        // The files the outputs must never replace: query, databases and their indexes.
        std::vector<std::string> inputs = {ParseQueryField(aOptions.Query).FileName};
        for (const std::string& database : databases) {
            databaseList += (databaseList.empty() ? "" : ", ") + database;
            inputs.push_back(database);
            inputs.push_back(IndexFileNameOf(database));
        }
        // Open is given the inputs so the output cannot replace any of them.
        TOutputTarget output(aOptions.Output, "-o");
        output.Open(inputs);
        std::optional<TOutputTarget> exportOutput;
        if (!aOptions.Export.empty()) {
            // With both -o FILE and --export, the two must name different files, and the -o file
            // joins the inputs the export may not replace.
            if (!aOptions.Output.empty() && aOptions.Output != "-") {
                if (ExpandFileName(aOptions.Output) == ExpandFileName(aOptions.Export)) {
                    throw TFileError("-o and --export both name " + aOptions.Export +
                                     "; give each its own file");
                }
                inputs.push_back(aOptions.Output);
            }
            exportOutput.emplace(aOptions.Export, "--export");
            exportOutput->Open(inputs);
        }
        const TThreadLimit threadLimit(static_cast<std::size_t>(aOptions.Threads));
        TSearchSettings settings;
        settings.MinMatches = aOptions.MinMatches;
        // The percentage is narrowed to the float TSearchSettings holds.
        settings.MinIdentity = static_cast<float>(aOptions.MinIdentity);
        settings.Local = aOptions.Local;

        const TOutputFormat format = ParseOutputFormat(aOptions.Format);
        // The bases of all databases are counted only for the blast6 and blast7 formats; for any
        // other format the value is 0.
        const uint64_t databaseBases =
            format == TOutputFormat::Blast6 || format == TOutputFormat::Blast7
                ? CountDatabaseBases(databases)
                : 0;
        // The text goes on to the output as it is made; write errors come out of its stream.
        TForwardingStreamBuf textBuffer([&output](std::string_view aText) { output.Write(aText); });
        std::ostream text(&textBuffer);
        // With badbit raising, a failing output.Write surfaces as an exception caught below rather
        // than silently failing the stream.
        text.exceptions(std::ios::badbit);
        THitWriter writer(text, format,
                          aOptions.Columns.empty() ? std::vector<TBlastColumn>{}
                                                   : ParseBlastColumns(aOptions.Columns));
        // One TQueryInfo per record in the same order, so queryInfos[i] matches queries[i] in the
        // loop.
        std::vector<TQueryInfo> queryInfos;
        for (const TQueryRecord& record : queries) {
            queryInfos.push_back(
                {record.Name, record.Sequence.size(), databaseList, databaseBases});
        }
        // Begin receives every record before any search runs, so headers that list all queries can
        // be written first.
        writer.Begin(queryInfos);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const TQueryRecord& record = queries[i];
            // A fresh query object per record, with every database added again.
            TKVQuery query;
            query.OnProgress(
                [&](const void*, const TProgress& aProgress) { printer.Show(aProgress); });
            // Without candidate texts, only the phase texts are requested.
            if (!printer.WantsCandidateTexts()) {
                query.WantProgressTexts(TKVQuery::TProgressTexts::PhasesOnly);
            }
            for (const std::string& database : databases) {
                query.AddDatabase(database);
            }
            // The interrupt action points at this iteration's query, so it is removed on both the
            // normal and the exception path before the query goes out of scope.
            SetInterruptAction([&query] { query.Cancel(); });
            // A signal that arrived before the action was installed still cancels the query.
            if (Interrupted()) {
                query.Cancel();
            }
            TQueryResult hits;
            try {
                hits = query.Start(record.Sequence, settings);
            } catch (...) {
                SetInterruptAction({});
                throw;
            }
            SetInterruptAction({});
            printer.EndLine();
            // Hits of a cancelled query are not written, and the return skips the commits.
            if (query.Cancelled() || Interrupted()) {
                return Interruption(printer);
            }
            writer.WriteQuery(queryInfos[i], hits);
            // Flushed after each query so the text of one query reaches the output before the next
            // search starts.
            text.flush();
            if (exportOutput) {
                // Export lines end in CRLF.
                WriteExportRecords(hits, [&exportOutput](std::string_view aLine) {
                    exportOutput->Write(aLine);
                    exportOutput->Write("\r\n");
                });
            }
        }
        writer.Finish();
        text.flush();
        if (Interrupted()) {
            return Interruption(printer);
        }
        // The only commit, reached after the last query and a final interrupt check; every earlier
        // return or throw skips it.
        output.Commit();
        if (exportOutput) {
            exportOutput->Commit();
        }
    } catch (const TInterrupted&) {
        return Interruption(printer);
    } catch (const std::exception& e) {
        printer.EndLine();
        std::cerr << "varnelle-cli: " << e.what() << '\n';
        // An error raised while an interrupt is pending still ends with the interrupt code.
        return Interrupted() ? Interruption(printer) : 1;
    }
    if (Interrupted()) {
        return Interruption(printer);
    }
    // Output is committed even when a database was left out, but the exit code is still 1.
    return anyLeftOut ? 1 : 0;
}

} // namespace

void AddSearchCommand(CLI::App& aApp)
{
    // Shared so the callback, capturing it by value, keeps the options alive after this function
    // returns; CLI11 writes into its members.
    auto options = std::make_shared<TSearchOptions>();
    CLI::App* command = aApp.add_subcommand(
        "search", "Search the query against the databases; indexes are built when missing");
    command
        ->add_option("--min-matches", options->MinMatches,
                     "Minimum number of matching alignment columns of a hit")
        ->default_val(TSearchSettings().MinMatches);
    command
        ->add_option("--min-identity", options->MinIdentity,
                     "Minimum percent identity of a hit (0 to 100): matching columns over all "
                     "overlapping columns, gap columns included")
        ->default_val(TSearchSettings().MinIdentity)
        ->type_name("PERCENT")
        ->check(CLI::Validator(CheckPercent, "", "percentage"));
    command->add_flag("--local", options->Local,
                      "Local mode: clip every hit to its best-scoring stretch, to which the "
                      "thresholds then apply (reads that match only in part: junctions, "
                      "chimeras, long noisy reads)");
    command->add_option("--format", options->Format, "Output format")
        ->default_val("text")
        ->check(CLI::IsMember(OutputFormatNames()));
    command
        ->add_option("--columns", options->Columns,
                     "Columns of blast6 and blast7, separated by spaces or commas (default: "
                     "qseqid sseqid pident length mismatch gapopen qstart qend sstart send "
                     "evalue bitscore); any of: " +
                         BlastColumnNames())
        ->type_name("LIST")
        ->check(CLI::Validator(BlastColumnsError, "", "columns"));
    command
        ->add_option("-o,--output", options->Output,
                     "Write the result to FILE (\"-\": standard output)")
        ->type_name("FILE");
    command
        ->add_option("--export", options->Export, "Write all hits to FILE as aligned FASTA pairs")
        ->type_name("FILE");
    command
        ->add_option("-t,--threads", options->Threads,
                     "Alignment threads, 1 to " + std::to_string(MaxThreads) +
                         " (default: one per core)")
        ->type_name("N")
        ->check(CLI::Range(int64_t{1}, MaxThreads));
    // Kept so that --verbose can exclude it, making -q with --verbose a usage error.
    CLI::Option* quiet = command->add_flag("-q,--quiet", options->Quiet, "Show no progress");
    command
        ->add_flag("--verbose", options->Verbose,
                   "Off a terminal, show every progress text, each candidate's included")
        ->excludes(quiet);
    command
        ->add_option("--index-dir", options->IndexDir,
                     "Keep the index files in DIR instead of beside the databases")
        ->type_name("DIR");
    command
        ->add_option("QUERY", options->Query,
                     "Query FASTA/FASTQ file; \"[POS]FILE\" takes the one record at or after "
                     "byte POS")
        ->required()
        ->check(CLI::Validator(CheckQueryField, "", "query"));
    command
        ->add_option("DB", options->Databases,
                     "FASTA or FASTQ databases; one listed twice is searched once")
        ->required()
        ->type_name("FILE");
    // The --columns check needs the final --format value, so it runs here after parsing instead of
    // as an option validator.
    command->callback([options] {
        if (!options->Columns.empty() && options->Format != "blast6" &&
            options->Format != "blast7") {
            throw CLI::ValidationError("--columns", "applies to --format blast6 and blast7 only");
        }
        const int code = RunSearch(*options);
        // A non-zero code leaves through CLI::RuntimeError so that it becomes the process's exit
        // code.
        if (code != 0) {
            throw CLI::RuntimeError(code);
        }
    });
}
