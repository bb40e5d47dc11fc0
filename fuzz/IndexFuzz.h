#pragma once

#include <cstddef>
#include <cstdint>

// Feeds outside bytes to the index reader as the index file of a small database made once per
// process in a temporary folder (removed at exit). The first byte chooses how the file is made:
// even, the rest of the bytes are the whole file (the header and what a short file gets wrong);
// odd, the rest are patches to the database's real index, each a region byte (header, position
// table, directory, blocks, or the file's end), a 16-bit offset into that region, a length byte
// and that many bytes, so that every part can be damaged in a file that is otherwise whole.
//
// The reader must reject what it cannot use with TIndexError (or TFileError); what it accepts
// must hold together: every block as long as its directory entry, every ID below SequenceCount,
// and the positions read one at a time the same as those read in stretches. Anything else, a
// crash or a sanitizer report is a fault. True when the reader accepted the file.
bool FuzzIndexBytes(const uint8_t* aData, std::size_t aSize);
