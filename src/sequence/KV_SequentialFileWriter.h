#pragma once

#include "sequence/KV_FileHelper.h"

#include <memory>
#include <string>
#include <string_view>

// Writes a FASTA text file line by line, every line ended by CR LF.
//
// The file appears only when complete: lines go to a temporary file beside it, and Close (or
// the destructor) replaces the file with it, so a file that existed before is never left half
// overwritten. A writer destroyed by an exception passing through discards what it wrote.
class TSequentialSequenceFileWriter
{
public:
    // Throws TFileError when the file cannot be created (invalid path, access denied). The old
    // content of an existing file is replaced on Close, even if nothing was written.
    TSequentialSequenceFileWriter(const std::string& aFileName, const std::string& aMySequenceType);
    ~TSequentialSequenceFileWriter();
    TSequentialSequenceFileWriter(const TSequentialSequenceFileWriter&) = delete;
    TSequentialSequenceFileWriter& operator=(const TSequentialSequenceFileWriter&) = delete;

    // Writes aLine and CR LF. Throws TFileError when the disk is full or the write fails.
    void WriteLine(std::string_view aLine);

    // Puts the finished file in place; throws TFileError on failure. Further calls do nothing.
    void Close();

    // "FASTA", whatever the constructor was given.
    std::string mySequenceType = "FASTA";

private:
    void FlushBuffer();

    std::unique_ptr<TAtomicFile> myFile;
    std::string fBuffer;
    int fUncaughtOnCreate = 0;
};
