#pragma once

#include "sequence/KV_FileHelper.h"
#include "sequence/KV_SampleType.h"

// The record grammar of FASTA and FASTQ, read from lines; both readers parse with these.

// FASTA: skips lines up to the next header (a line starting with ">"), takes the header as Name
// and joins the lines up to the following header (left unread) into SSSeq; empty lines add
// nothing. False, and aSample untouched, when no header follows. With aNeedMoreAfterHeader a
// header that is the last bytes of the text counts as no record.
bool ReadFastaRecord(TLineReader& aLines,
                     TSimpleSequenceSample& aSample,
                     bool aNeedMoreAfterHeader = false);

// FASTQ from the start of a record (empty lines before it are skipped): the header, the sequence
// up to the "+" line (more than one line when the sequence is wrapped), the separator and the
// qualities (as many lines as the sequence has letters when it is wrapped, one otherwise). A
// truncated last record is read as far as it goes. False, and aSample untouched, at the end.
bool ReadFastqRecordAt(TLineReader& aLines, TSimpleSequenceSample& aSample);

// FASTQ from anywhere: the first "@" line that is confirmed as a header: its sequence lines run
// up to a "+" line with no "@" line before it, or up to the end of the text (so quality lines
// that start with "@" are not taken for headers). Only the header and sequence are read. False,
// and aSample untouched, when there is none.
bool FindFastqRecord(TLineReader& aLines, TSimpleSequenceSample& aSample);
