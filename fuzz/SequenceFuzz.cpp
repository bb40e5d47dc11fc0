/*
 * Opens the input bytes as sequence text and walks every record with the sequential reader,
 * collecting the position each read returns. It then reads those positions back with the
 * random-access reader, one at a time and as one batch. Bad-input errors are swallowed; broken
 * position rules abort.
 */
#include "SequenceFuzz.h"

#include "platform/KV_Platform.h"
#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequenceSource.h"
#include "sequence/KV_SequentialFileReader.h"

#include <cstdlib>
#include <string>
#include <vector>

void FuzzSequenceBytes(const uint8_t* aData, std::size_t aSize)
{
    try {
        const TOpenedText text =
            OpenSequenceBytes(std::string(reinterpret_cast<const char*>(aData), aSize), "fuzz");
        TSequentialSequenceFileReader sequential(text);
        std::vector<int64_t> positions{text.TextStart};
        TSimpleSequenceSample sample;
        // Stops at the first negative position or after 10,000 positions, so inputs with many
        // records stay bounded.
        for (int64_t next = 0; next >= 0 && positions.size() < 10000;) {
            next = sequential.ReadSample(sample);
            if (next >= 0) {
                // UTF-16 positions count decoded bytes, which may outnumber the text's.
                const bool utf16 = text.Encoding == TTextEncoding::UTF16BE ||
                                   text.Encoding == TTextEncoding::UTF16LE;
                if (next <= positions.back() ||
                    (!utf16 && text.Text->TextSize() >= 0 && next >= text.Text->TextSize())) {
                    std::abort();
                }
                positions.push_back(next);
            }
        }
        TRandomSequenceReader random(text);
        for (std::size_t i = 0; i < positions.size() && i < 64; ++i) {
            TSimpleSequenceSample one;
            // Adding i % 3 also asks for positions one or two bytes past a reported record start.
            random.ReadSample(positions[i] + static_cast<int64_t>(i % 3), one);
        }
        // The callback returns true for every record, so the whole batch is read.
        random.ReadSamples(positions, [](std::size_t, TSimpleSequenceSample&) { return true; });
    } catch (const TFileError&) {
    } catch (const TFormatError&) {
    }
}
