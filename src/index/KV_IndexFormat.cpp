/*
 * Builds and parses the fixed header of the k-mer index file, and converts stored names between
 * UTF-8 and UTF-16. MakeIndexHeader checks the name length and fills a TIndexHeader.
 * IndexHeaderBytes writes that header field by field through Append and checks the byte count
 * against OffsetPart2. The reader uses the same OffsetPart2 to find the position table.
 * ReadIndexHeader reads the fields back in the same order, and it checks each stored length
 * against the file size before it reads anything past that point.
 */
#include "index/KV_IndexFormat.h"

#include "sequence/KV_FileHelper.h"

#include <bit>
#include <cstring>

// Append and the memcpy reads in ReadIndexHeader copy raw object bytes, so the file's
// little-endian layout comes out only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the index is written and read as the machine's own bytes");

namespace {

// The fixed part before the stored name: magic, kmerSize, SequenceCount, SLen.
constexpr int64_t FixedPart = 30;

// The field width is that of T, so callers cast to the exact stored type, such as uint32_t for the
// lengths.
template <typename T> void Append(std::string& aOut, T aValue)
{
    aOut.append(reinterpret_cast<const char*>(&aValue), sizeof aValue);
}

// Each code unit becomes two bytes, low byte first. No terminator or length is written here, so
// the caller stores the length separately.
void AppendUtf16(std::string& aOut, std::u16string_view aText)
{
    for (char16_t unit : aText) {
        Append(aOut, static_cast<uint16_t>(unit));
    }
}

} // namespace

int64_t TIndexHeader::OffsetPart2() const
{
    // Adds up the header in write order: 30 fixed bytes, the name, the 4-byte FLen, the format
    // word and the two int64 sizes. For a 3-unit name and the 5-unit word this is 30 + 6 + 4 + 10
    // + 16 = 66.
    return FixedPart + 2 * int64_t{NameUnits} + 4 + 2 * int64_t{FormatUnits} + 16;
}

TIndexHeader MakeIndexHeader(uint32_t aSequenceCount, const std::string& aDatabaseName)
{
    // Counts UTF-16 units rather than bytes, because units are what gets stored. Each byte that is
    // not valid UTF-8 counts as one unit.
    const std::size_t units = Utf8ToUtf16(aDatabaseName).size();
    if (units > MaxStoredNameLength) {
        throw TIndexError(aDatabaseName + ": the file name is too long to be stored in the index");
    }
    TIndexHeader header;
    header.SequenceCount = aSequenceCount;
    header.DatabaseName = aDatabaseName;
    // The length check above keeps units within uint32_t.
    header.NameUnits = static_cast<uint32_t>(units);
    return header;
}

std::string IndexHeaderBytes(const TIndexHeader& aHeader)
{
    const std::u16string storedName = Utf8ToUtf16(aHeader.DatabaseName);
    std::string head;
    AppendUtf16(head, MagicString);
    Append(head, aHeader.kmerSize);
    Append(head, aHeader.SequenceCount);
    Append(head, static_cast<uint32_t>(storedName.size()));
    AppendUtf16(head, storedName);
    Append(head, static_cast<uint32_t>(FormatIndicator.size()));
    AppendUtf16(head, FormatIndicator);
    // SeqIdxFileSize is 8 bytes per record position. It is computed in int64_t so that a count
    // near 2^32 does not wrap.
    Append(head, int64_t{8} * aHeader.SequenceCount);
    Append(head, int64_t{-1}); // the k-mer database file is never written
    // The size differs when NameUnits or FormatUnits disagree with the text actually written. The
    // reader would then place part 2 at the wrong offset.
    if (static_cast<int64_t>(head.size()) != aHeader.OffsetPart2()) {
        throw std::logic_error("index header made other than by MakeIndexHeader");
    }
    return head;
}

std::string IndexMagicBytes()
{
    std::string bytes;
    AppendUtf16(bytes, MagicString);
    return bytes;
}

TIndexHeader ReadIndexHeader(TFileStream& aStream, int64_t aFileSize)
{
    TIndexHeader header;
    if (aFileSize < FixedPart) {
        throw TIndexHeaderError("the file is too short for an index (" + GroupedNumber(aFileSize) +
                                " bytes)");
    }
    // Reads all 30 fixed bytes at once. The magic fills bytes 0..19, so the numbers are copied out
    // at offsets 20, 22 and 26; memcpy needs no alignment.
    unsigned char fixed[FixedPart];
    if (aStream.ReadAt(0, fixed, sizeof fixed) != sizeof fixed) {
        throw TIndexHeaderError("the file ends inside its header");
    }
    if (std::string_view(reinterpret_cast<const char*>(fixed), 2 * MagicString.size()) !=
        IndexMagicBytes()) {
        throw TIndexHeaderError("not an index file (it does not start with \"kvidx__1.0\")");
    }
    uint32_t nameLength = 0;
    std::memcpy(&header.kmerSize, fixed + 20, 2);
    std::memcpy(&header.SequenceCount, fixed + 22, 4);
    std::memcpy(&nameLength, fixed + 26, 4);
    if (header.kmerSize != IndexKmerSize) {
        throw TIndexHeaderError("k-mer size " + std::to_string(header.kmerSize) + " (expected " +
                                std::to_string(IndexKmerSize) + ")");
    }
    int64_t at = FixedPart;
    // Checks the length against both the cap and the file size before the string is allocated. The
    // +4 also requires that FLen still fits in the file.
    if (nameLength > MaxStoredNameLength || at + 2 * int64_t{nameLength} + 4 > aFileSize) {
        throw TIndexHeaderError("the stored database name of " + GroupedNumber(nameLength) +
                                " characters does not fit in the file (" +
                                GroupedNumber(aFileSize) + " bytes)");
    }
    std::u16string name(nameLength, u'\0');
    aStream.ReadAt(at, name.data(), 2 * std::size_t{nameLength});
    // Escaped units turn back into the original raw bytes, so the name matches what the builder
    // was given.
    header.DatabaseName = Utf16ToUtf8(name);
    header.NameUnits = nameLength;
    at += 2 * int64_t{nameLength};

    uint32_t wordLength = 0;
    aStream.ReadAt(at, &wordLength, 4);
    at += 4;
    // The +16 leaves room for the two int64 sizes that follow the word.
    if (wordLength > MaxFormatWordLength || at + 2 * int64_t{wordLength} + 16 > aFileSize) {
        throw TIndexHeaderError("the format word of " + GroupedNumber(wordLength) +
                                " characters does not fit in the file (" +
                                GroupedNumber(aFileSize) + " bytes)");
    }
    // The word is skipped rather than compared. Only its length is kept, because OffsetPart2 needs
    // it.
    header.FormatUnits = wordLength;
    at += 2 * int64_t{wordLength};
    int64_t sizes[2] = {0, 0};
    aStream.ReadAt(at, sizes, sizeof sizes);
    const int64_t seqIdxFileSize = sizes[0];
    // The product is computed in int64_t so it cannot wrap. For example, 1,000 sequences require
    // exactly 8,000 bytes.
    if (seqIdxFileSize != 8 * int64_t{header.SequenceCount}) {
        throw TIndexHeaderError("the position table is said to hold " +
                                GroupedNumber(seqIdxFileSize) + " bytes, but " +
                                GroupedNumber(header.SequenceCount) + " sequences take " +
                                GroupedNumber(8 * int64_t{header.SequenceCount}));
    }
    return header;
}

// Writes the 16-byte TFilePosEntry layout explicitly rather than copying the struct, so the four
// padding bytes are always zero.
void AppendDirectoryEntry(std::string& aOut, uint32_t aCount, int64_t aFilePosition)
{
    Append(aOut, aCount);
    Append(aOut, uint32_t{0});
    Append(aOut, aFilePosition);
}

// Puts a comma before each digit that has a multiple of three digits after it, never before the
// first digit. For -1234567 the sign is 1, so commas go before '2' and '5', giving "-1,234,567".
std::string GroupedNumber(int64_t aValue)
{
    const std::string digits = std::to_string(aValue);
    const std::size_t sign = aValue < 0 ? 1 : 0;
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > sign && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

namespace {

constexpr char16_t EscapeBase = 0xDC00; // lone surrogates U+DC80..U+DCFF carry stray bytes

// Length of the valid UTF-8 sequence at aText[aAt] and its code point; 0 when it is not valid
// (bad lead byte, truncated, overlong, a surrogate, or beyond U+10FFFF).
std::size_t DecodeUtf8(std::string_view aText, std::size_t aAt, char32_t& aCodePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(aText[i]); };
    const unsigned lead = byte(aAt);
    std::size_t length = 0;
    char32_t minimum = 0;
    // Lead bytes 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms.
    // Leads above 0xF4 would exceed U+10FFFF.
    if (lead < 0x80) {
        aCodePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        aCodePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        aCodePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        aCodePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. Only its lead byte is then escaped,
    // and decoding restarts at the next byte.
    if (aAt + length > aText.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(aAt + i) & 0xC0) != 0x80) {
            return 0;
        }
        aCodePoint = (aCodePoint << 6) | (byte(aAt + i) & 0x3F);
    }
    // The minimum rejects overlong forms, for example a three-byte encoding of a code point below
    // 0x800.
    if (aCodePoint < minimum || aCodePoint > 0x10FFFF ||
        (aCodePoint >= 0xD800 && aCodePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view aText)
{
    std::u16string result;
    // No input byte yields more than one unit (a 4-byte sequence yields 2), so this reservation is
    // always enough.
    result.reserve(aText.size());
    std::size_t at = 0;
    while (at < aText.size()) {
        char32_t codePoint = 0;
        const std::size_t length = DecodeUtf8(aText, at, codePoint);
        if (length == 0) {
            // An invalid byte is always at least 0x80, so it lands in U+DC80..U+DCFF. Stray
            // continuation bytes are escaped one by one on later iterations.
            result += static_cast<char16_t>(EscapeBase + static_cast<unsigned char>(aText[at]));
            ++at;
            continue;
        }
        // Code points above U+FFFF become a surrogate pair. For U+1F600, subtracting 0x10000 gives
        // 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            result += static_cast<char16_t>(0xD800 + (codePoint >> 10));
            result += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            result += static_cast<char16_t>(codePoint);
        }
        at += length;
    }
    return result;
}

std::string Utf16ToUtf8(std::u16string_view aText)
{
    std::string result;
    result.reserve(aText.size());
    for (std::size_t i = 0; i < aText.size(); ++i) {
        const char16_t unit = aText[i];
        // Pairs are tested first, so a pair whose low half falls in DC80..DCFF is not mistaken for
        // an escaped byte.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 &&
            aText[i + 1] <= 0xDFFF) {
            AppendUtf8(result, 0x10000 + ((char32_t{unit} - 0xD800) << 10) +
                                   (char32_t{aText[i + 1]} - 0xDC00));
            ++i;
        } else if (unit >= EscapeBase + 0x80 && unit <= EscapeBase + 0xFF) {
            result += static_cast<char>(unit - EscapeBase);
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(result, 0xFFFD);
        } else {
            AppendUtf8(result, unit);
        }
    }
    return result;
}
