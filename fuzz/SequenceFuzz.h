#pragma once

#include <cstddef>
#include <cstdint>

// Feeds outside bytes through the open routine and both readers, as a database or a query would
// be read: detection of compression, byte-order mark and type; every record in turn; the record
// at each position the sequential pass reported, one at a time and as one batch. Errors that the
// readers raise for bad input (TFileError, TFormatError) are expected; anything else, a crash or
// a sanitizer report is a fault. Positions must rise and (but for UTF-16) stay inside the text.
void FuzzSequenceBytes(const uint8_t* aData, std::size_t aSize);
