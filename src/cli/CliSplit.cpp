#include "cli/CliSplit.h"

#include "cli/CliOutput.h"
#include "cli/CliShards.h"
#include "platform/KV_Platform.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SequentialFileReader.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <memory>

namespace {

struct TSplitOptions
{
    int64_t Parts = 0;
    std::string Folder;
    std::string Database;
};

// The records where parts begin: the first record at or after each N-th of the file's bytes,
// counted as the indexer counts them, so that record numbers and byte positions of a part add
// up to those of the original.
TShardManifest PlanParts(const std::string& aDatabase, int64_t aParts)
{
    // Parts are cut from the file's bytes, so its records must lie there as they are read.
    {
        std::ifstream in(aDatabase, std::ios::binary);
        char magic[2] = {};
        if (in.read(magic, 2) && magic[0] == '\x1f' && magic[1] == '\x8b') {
            throw TFormatError(aDatabase + ": a gzip-compressed database cannot be split; "
                                           "decompress it first");
        }
    }
    TSequentialSequenceFileReader reader(aDatabase);
    if (reader.mySequenceType != "FASTA" && reader.mySequenceType != "FASTQ") {
        throw TFormatError(aDatabase + ": no FASTA or FASTQ records");
    }
    TShardManifest manifest;
    manifest.Original = ExpandFileName(aDatabase);
    manifest.Bytes = reader.myFileSize;
    TShardPart part;
    TSimpleSequenceSample sample;
    int64_t position = 0;
    do {
        const int64_t target =
            manifest.Bytes / aParts * static_cast<int64_t>(manifest.Parts.size() + 1) +
            manifest.Bytes % aParts * static_cast<int64_t>(manifest.Parts.size() + 1) / aParts;
        if (part.Records > 0 && position >= target &&
            static_cast<int64_t>(manifest.Parts.size()) + 1 < aParts) {
            part.Bytes = position - part.Offset;
            manifest.Parts.push_back(part);
            part = {};
            part.Offset = position;
            part.FirstId = manifest.Records;
        }
        sample = {};
        position = reader.ReadSample(sample);
        ++part.Records;
        ++manifest.Records;
        manifest.Bases += static_cast<int64_t>(sample.SSSeq.size());
    } while (position >= 0);
    part.Bytes = manifest.Bytes - part.Offset;
    manifest.Parts.push_back(part);
    if (static_cast<int64_t>(manifest.Parts.size()) != aParts) {
        throw TFormatError(aDatabase + ": " + std::to_string(manifest.Records) +
                           " records cannot make " + std::to_string(aParts) + " parts");
    }
    return manifest;
}

void WriteParts(const std::string& aDatabase, const std::string& aFolder, TShardManifest& aManifest)
{
    // NAME.EXT gives NAME.part1.EXT ...: each part keeps its own index file, as the index name
    // replaces the last extension.
    const std::string name = ExtractFileName(aDatabase);
    const std::size_t dot = name.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : ".seq";
    std::ifstream in(aDatabase, std::ios::binary);
    if (!in) {
        throw TFileError("Could not read or find file: " + aDatabase);
    }
    std::string buffer(1 << 20, '\0');
    for (std::size_t i = 0; i < aManifest.Parts.size(); ++i) {
        TShardPart& part = aManifest.Parts[i];
        part.FileName = stem + ".part" + std::to_string(i + 1) + extension;
        TOutputTarget out(aFolder + "/" + part.FileName, "-d");
        out.Open({aDatabase});
        for (int64_t left = part.Bytes; left > 0;) {
            const auto want = static_cast<std::streamsize>(
                std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
            if (!in.read(buffer.data(), want)) {
                throw TFileError(aDatabase + ": cannot read: the file changed while it was split");
            }
            out.Write(std::string_view(buffer.data(), static_cast<std::size_t>(want)));
            left -= want;
        }
        out.Commit();
    }
    TOutputTarget manifest(aFolder + "/" + name + ".shards", "-d");
    manifest.Open({aDatabase});
    manifest.Write(FormatManifest(aManifest));
    manifest.Commit();
}

int RunSplit(const TSplitOptions& aOptions)
{
    try {
        if (!FileExists(aOptions.Database)) {
            throw TFileError("Could not read or find file: " + aOptions.Database);
        }
        std::string folder = aOptions.Folder;
        if (folder.empty()) {
            const std::string name = ExpandFileName(aOptions.Database);
            folder = name.substr(0, name.find_last_of('/'));
        }
        TShardManifest manifest = PlanParts(aOptions.Database, aOptions.Parts);
        WriteParts(aOptions.Database, folder, manifest);
    } catch (const std::exception& e) {
        std::cerr << "varnelle-cli: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

void AddSplitCommand(CLI::App& aApp)
{
    auto options = std::make_shared<TSplitOptions>();
    CLI::App* command = aApp.add_subcommand(
        "split", "Cut a database at record boundaries into parts for searches on many machines");
    command->add_option("--parts", options->Parts, "Number of parts")
        ->required()
        ->type_name("N")
        ->check(CLI::Range(int64_t{1}, int64_t{100000}));
    command
        ->add_option("-d,--dir", options->Folder,
                     "Write the parts and the manifest to DIR (default: beside the database)")
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory);
    command->add_option("DB", options->Database, "FASTA or FASTQ database")
        ->required()
        ->type_name("FILE");
    command->callback([options] {
        const int code = RunSplit(*options);
        if (code != 0) {
            throw CLI::RuntimeError(code);
        }
    });
}
