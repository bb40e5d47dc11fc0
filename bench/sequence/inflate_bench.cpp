// zlib, ISA-L and libdeflate on the jobs of the readers: inflating a whole gzip file as one stream
// (zlib and ISA-L stream; libdeflate needs the whole input and output in memory), and inflating
// the blocks of a BGZF file one by one. Prints the best of three runs of each in MB/s of text.
//
//   inflate_bench GZIP_FILE BGZF_FILE

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <isa-l/igzip_lib.h>
#include <iterator>
#include <libdeflate.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Reads the whole file into memory; a file that cannot be opened gives an empty string, so later
// stages see no input rather than failing here.
std::string Slurp(const char* aFileName)
{
    std::ifstream in(aFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Times three calls of aRun and returns the shortest wall time in seconds. The 1e9 start only
// makes sure the first run replaces it.
template <typename F> double Best(F aRun)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        aRun();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

std::size_t ZlibStream(const std::string& aGzip, std::vector<unsigned char>& aOut)
{
    z_stream z{};
    // Window bits 15 + 16 tell zlib to expect a gzip header and trailer around a 32 KiB-window
    // deflate stream.
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aGzip.data()));
    z.avail_in = static_cast<uInt>(aGzip.size());
    std::size_t total = 0;
    for (;;) {
        // The same scratch buffer is refilled each pass and its contents thrown away. Only the
        // count is kept: with 262144 bytes offered and 100 left unused, 262044 are added to total.
        z.next_out = aOut.data();
        z.avail_out = static_cast<uInt>(aOut.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        total += aOut.size() - z.avail_out;
        // Z_STREAM_END with input still left means another gzip member follows, as in concatenated
        // or BGZF files. inflateReset starts the next member at the current next_in. Any other
        // status than Z_OK ends the loop.
        if (result == Z_STREAM_END) {
            if (z.avail_in == 0) {
                break;
            }
            inflateReset(&z);
        } else if (result != Z_OK) {
            break;
        }
    }
    inflateEnd(&z);
    return total;
}

std::size_t IsalStream(const std::string& aGzip, std::vector<unsigned char>& aOut)
{
    inflate_state state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP;
    state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(aGzip.data()));
    state.avail_in = static_cast<uint32_t>(aGzip.size());
    std::size_t total = 0;
    for (;;) {
        state.next_out = aOut.data();
        state.avail_out = static_cast<uint32_t>(aOut.size());
        const int result = isal_inflate(&state);
        total += aOut.size() - state.avail_out;
        if (result != ISAL_DECOMP_OK) {
            break;
        }
        // ISAL_BLOCK_FINISH marks the end of one gzip member. The remaining input and the gzip
        // flag are saved and put back so the reset cannot lose them before the next member is
        // read.
        if (state.block_state == ISAL_BLOCK_FINISH) {
            if (state.avail_in == 0) {
                break;
            }
            uint8_t* next = state.next_in;
            const uint32_t left = state.avail_in;
            isal_inflate_reset(&state);
            state.crc_flag = ISAL_GZIP;
            state.next_in = next;
            state.avail_in = left;
        }
    }
    return total;
}

// Data is the offset of a block's raw deflate data in the file, and DataSize is its compressed
// length. TextSize is the uncompressed size from the block's trailer.
struct TBlock
{
    std::size_t Data, DataSize, TextSize;
};

// Walks BGZF blocks by their own sizes. XLEN sits at bytes 10–11, and BSIZE (total block length
// minus one) at 16–17, as BGZF writes its BC subfield first. Deflate data starts after the 12-byte
// fixed header plus XLEN, and ends before the 8-byte CRC and ISIZE trailer. Example, the empty end
// block: BSIZE 27 gives size 28; with XLEN 6, data starts at 18 and is 28 − 12 − 6 − 8 = 2 bytes
// long.
std::vector<TBlock> Blocks(const std::string& aBgzf)
{
    std::vector<TBlock> blocks;
    for (std::size_t at = 0; at + 18 <= aBgzf.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(aBgzf[at + i]); };
        const std::size_t extra = byte(10) | (byte(11) << 8);
        const std::size_t size = (byte(16) | (byte(17) << 8)) + 1;
        // The top byte is widened before the 24-bit shift, because an int shifted there could
        // overflow.
        const std::size_t textSize = byte(size - 4) | (byte(size - 3) << 8) |
                                     (byte(size - 2) << 16) | (std::size_t{byte(size - 1)} << 24);
        blocks.push_back({at + 12 + extra, size - 12 - extra - 8, textSize});
        at += size;
    }
    return blocks;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: inflate_bench GZIP_FILE BGZF_FILE\n");
        return 2;
    }
    const std::string gzip = Slurp(argv[1]);
    const std::string bgzf = Slurp(argv[2]);
    // 256 KiB scratch output for the streaming decoders, which overwrite it on every pass.
    std::vector<unsigned char> out(1 << 18);
    std::size_t text = 0;
    const double zlibStream = Best([&] { text = ZlibStream(gzip, out); });
    std::size_t isalText = 0;
    const double isalStream = Best([&] { isalText = IsalStream(gzip, out); });
    // Both streaming decoders must agree on the text size, since it sizes the libdeflate output
    // buffer and divides every gzip rate.
    if (isalText != text) {
        std::fprintf(stderr, "ISA-L inflated %zu bytes, zlib %zu\n", isalText, text);
        return 1;
    }
    std::vector<unsigned char> whole(text);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    const double deflateWhole = Best([&] {
        std::size_t got = 0;
        libdeflate_gzip_decompress(decompressor, gzip.data(), gzip.size(), whole.data(),
                                   whole.size(), &got);
    });
    const auto blocks = Blocks(bgzf);
    // 65536 bytes is the largest uncompressed size of a BGZF block.
    std::vector<unsigned char> block(65536);
    std::size_t bgzfText = 0;
    for (const TBlock& b : blocks) {
        // The BGZF text size is summed from the trailers, not from decoding.
        bgzfText += b.TextSize;
    }
    const double zlibBlocks = Best([&] {
        z_stream z{};
        // Negative window bits select raw deflate, because Blocks has already stripped the gzip
        // framing. One stream is reset per block instead of being reallocated.
        inflateInit2(&z, -15);
        for (const TBlock& b : blocks) {
            inflateReset(&z);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bgzf.data() + b.Data));
            z.avail_in = static_cast<uInt>(b.DataSize);
            z.next_out = block.data();
            z.avail_out = static_cast<uInt>(block.size());
            inflate(&z, Z_FINISH);
        }
        inflateEnd(&z);
    });
    const double deflateBlocks = Best([&] {
        for (const TBlock& b : blocks) {
            std::size_t got = 0;
            libdeflate_deflate_decompress(decompressor, bgzf.data() + b.Data, b.DataSize,
                                          block.data(), b.TextSize, &got);
        }
    });
    const double isalBlocks = Best([&] {
        inflate_state state;
        for (const TBlock& b : blocks) {
            // Each block gets a fresh state. crc_flag keeps its initial value, so the input is
            // read as raw deflate, and the stateless call decodes the whole block at once.
            isal_inflate_init(&state);
            state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(bgzf.data() + b.Data));
            state.avail_in = static_cast<uint32_t>(b.DataSize);
            state.next_out = block.data();
            state.avail_out = static_cast<uint32_t>(block.size());
            isal_inflate_stateless(&state);
        }
    });
    libdeflate_free_decompressor(decompressor);
    // Uses decimal megabytes: 500,000,000 bytes in 2 s gives 250 MB/s.
    const auto rate = [](std::size_t aBytes, double aSeconds) { return aBytes / 1e6 / aSeconds; };
    std::printf("gzip stream, zlib:              %7.1f MB/s\n", rate(text, zlibStream));
    std::printf("gzip stream, ISA-L:             %7.1f MB/s\n", rate(text, isalStream));
    std::printf("gzip whole, libdeflate:         %7.1f MB/s (needs all of it in memory)\n",
                rate(text, deflateWhole));
    std::printf("BGZF blocks, zlib:              %7.1f MB/s\n", rate(bgzfText, zlibBlocks));
    std::printf("BGZF blocks, libdeflate:        %7.1f MB/s\n", rate(bgzfText, deflateBlocks));
    std::printf("BGZF blocks, ISA-L:             %7.1f MB/s\n", rate(bgzfText, isalBlocks));
    return 0;
}
