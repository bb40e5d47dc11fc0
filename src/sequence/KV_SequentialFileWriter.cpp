/*
 * Collects lines, each ended by CR LF, in a memory buffer and hands it to the TAtomicFile stream
 * whenever it reaches WriteBufferSize. Close writes what is left and commits. The destructor
 * commits too, unless an exception is passing through, and then discards. Once Close has run,
 * whether or not it failed, myFile is null, and every later WriteLine throws.
 */
#include "sequence/KV_SequentialFileWriter.h"

#include "platform/KV_Platform.h"

#include <exception>

namespace {

constexpr std::size_t WriteBufferSize = 1 << 16;

} // namespace

TSequentialSequenceFileWriter::TSequentialSequenceFileWriter(const std::string& aFileName,
                                                             const std::string& /*aMySequenceType*/)
    : myFile(std::make_unique<TAtomicFile>(aFileName))
    , fUncaughtOnCreate(std::uncaught_exceptions())
{
    fBuffer.reserve(WriteBufferSize);
}

TSequentialSequenceFileWriter::~TSequentialSequenceFileWriter()
{
    if (!myFile) {
        return;
    }
    // Compared with the count taken at construction, so a writer made inside a catch handler is
    // not taken for one being unwound.
    if (std::uncaught_exceptions() > fUncaughtOnCreate) {
        myFile->Discard();
        return;
    }
    try {
        Close();
    } catch (const std::exception&) {
        // A destructor cannot report: the temporary file is removed and the old file stays.
    }
}

void TSequentialSequenceFileWriter::WriteLine(std::string_view aLine)
{
    if (!myFile) {
        throw TFileError("write to a closed file");
    }
    fBuffer.append(aLine);
    fBuffer.append("\r\n");
    // The buffer may pass the limit by one line before it is written; a line longer than the limit
    // is written together with the rest.
    if (fBuffer.size() >= WriteBufferSize) {
        FlushBuffer();
    }
}

void TSequentialSequenceFileWriter::FlushBuffer()
{
    myFile->Stream().Write(fBuffer.data(), fBuffer.size());
    fBuffer.clear();
}

void TSequentialSequenceFileWriter::Close()
{
    if (!myFile) {
        return;
    }
    try {
        FlushBuffer();
        myFile->Commit();
    } catch (...) {
        // Resetting before rethrowing makes a second Close and the destructor return at once.
        myFile.reset(); // removes the temporary file
        throw;
    }
    myFile.reset();
}
