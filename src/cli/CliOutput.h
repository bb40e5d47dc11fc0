#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where varnelle-cli writes a result, with every write checked.
//
// The name "" or "-" is standard output. "/dev/stdout", "/dev/stderr", "/dev/fd/N" and
// "/proc/self/fd/N" (also behind symbolic links, as process substitution hands them over) are the
// program's own open descriptors, written in place; so are character devices, FIFOs (waiting for
// a reader while watching for Ctrl-C) and sockets. Any other name is a regular file, new or
// replaced: the result goes to a temporary file beside it, which takes its place only when
// complete, with the mode (and, where allowed, the owner) of the file it replaces. A symbolic
// link to a regular file keeps the link and replaces its target.
//
// A failed write throws TFileError naming the target and the cause ("hits.tsv: cannot write: No
// space left on device"); then, and when the object ends without Commit, no half-written regular
// file is left: a temporary file is removed, and a regular file written in place (standard
// output redirected to a file) is cut back to the length it had before.
class TOutputTarget
{
public:
    // aOption names the option in messages ("-o", "--export"); the target is not touched yet.
    TOutputTarget(const std::string& aName, const std::string& aOption);
    ~TOutputTarget();
    TOutputTarget(const TOutputTarget&) = delete;
    TOutputTarget& operator=(const TOutputTarget&) = delete;

    // Opens the target. Throws TFileError when it cannot be opened or when it is one of the files
    // aInputs (the same file by device and inode, whatever the name): a search must never
    // overwrite its own query, databases or indexes. Throws TInterrupted when a signal comes
    // while a FIFO waits for its reader.
    void Open(const std::vector<std::string>& aInputs = {});
    // Buffers aText; writes whenever the buffer is full.
    void Write(std::string_view aText);
    // Writes what is buffered.
    void Flush();
    // Writes what is buffered and, for a regular file, syncs it and moves it into place.
    void Commit();

    // "standard output" or the name as given, for messages.
    const std::string& DisplayName() const { return fDisplayName; }

private:
    void Discard() noexcept;
    [[noreturn]] void Fail(const char* aWhat, int aError) const;

    std::string fName;
    std::string fOption;
    std::string fDisplayName;
    int fHandle = -1;
    // The final and the temporary name of a regular file written atomically; empty otherwise.
    std::string fFinalName;
    std::string fTempName;
    // A regular file written in place: its length before the first write, to cut back to.
    bool fInPlaceRegular = false;
    int64_t fStartLength = 0;
    bool fWritten = false;
    bool fCommitted = false;
    std::string fBuffer;
};
