/*
 * Tests the text built from alignment hits: the fit string of overlapping columns with match
 * markers, a hit's title and two-line description, FASTA export of aligned hit pairs, and the
 * split of a query field into an optional bracketed position and a file name. Hits are built from
 * aligned sequences plus column offsets. Export tests write into a temporary directory and compare
 * the file read back.
 */
#include "platform/KV_Platform.h"
#include "query/KV_HitExport.h"
#include "query/KV_HitText.h"
#include "query/KV_QueryInput.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Sets only the aligned texts and their column offsets; every other hit field keeps its default.
TQueryEntry
Hit(std::string aSequence1, uint32_t aOffset1, std::string aSequence2, uint32_t aOffset2)
{
    TQueryEntry hit;
    hit.SetAlignedQuery(aSequence1);
    hit.Offset1 = aOffset1;
    hit.SetAlignedRecord(aSequence2);
    hit.Offset2 = aOffset2;
    return hit;
}

} // namespace

// Worked example: the record starts at query column 2, so the overlap is query "GT-ACG" against
// record "GTTACG". Positions count letters only, so the query runs 3..7 and the record 1..6. The
// gap facing T gives a dot marker; equal letters give a bar.
TEST(HitText, FitStringShowsTheOverlappingColumns)
{
    const struct
    {
        const char* What;
        TQueryEntry Hit;
        std::string Expected;
    } cases[] = {
        {"the worked example", Hit("ACGT-ACGT", 0, "GTTACG", 2),
         "Query        3 GT-ACG      7\r\n"
         "Fit            ||\u25CF|||\r\n"
         "Hit          1 GTTACG      6"},
        {"no offsets, equal lengths; equal ambiguity letters match, a gap does not",
         Hit("ANNT", 0, "AN-T", 0),
         "Query        1 ANNT      4\r\n"
         "Fit            ||\u25CF|\r\n"
         "Hit          1 AN-T      3"},
        {"the query starts left of the record", Hit("AACCGG", 2, "TTAACC", 0),
         "Query        1 AACC      4\r\n"
         "Fit            ||||\r\n"
         "Hit          3 AACC      6"},
        {"no overlapping column", Hit("AC", 0, "GT", 5),
         "Query        6       2\r\n"
         "Fit            \r\n"
         "Hit          1      -3"},
        {"seven-digit positions widen their field",
         Hit(std::string(1'000'001, 'A'), 0, "A", 1'000'000),
         "Query   1000001 A 1000001\r\n"
         "Fit            |\r\n"
         "Hit          1 A      1"},
    };
    // The case label is printed on failure so a broken row can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(GetFitString(c.Hit), c.Expected) << c.What;
    }
}

TEST(HitText, TitleAndDescription)
{
    TQueryEntry hit;
    hit.DB_SeqId = 42;
    hit.DB_SampleName = "read_7 len=150";
    hit.Identity = 96.666f;
    hit.Matches = 145;
    hit.Mismatches = 5;
    hit.GapCount1 = 1;
    hit.GapCount2 = 2;
    // The direction flag picks the arrow: forward shows F-► and reverse shows R◄-.
    EXPECT_EQ(HitTitle(hit), "[ID=42] F-\u25BA read_7 len=150");
    hit.IsRevCompDirection = true;
    EXPECT_EQ(HitTitle(hit), "[ID=42] R\u25C4- read_7 len=150");
    // Identity is rounded to two decimals, so 96.666 becomes 96.67. The optional second argument
    // replaces the decimal point.
    EXPECT_EQ(HitDescription(hit), "Identity = 96.67%\r\nMatches/Mismatches: 145/5, Gaps: 1/2");
    EXPECT_EQ(HitDescription(hit, ','),
              "Identity = 96,67%\r\nMatches/Mismatches: 145/5, Gaps: 1/2");
    hit.Identity = 5;
    // A whole number is still written with two decimals, so 5 becomes 5.00.
    EXPECT_EQ(HitDescription(hit).substr(0, 16), "Identity = 5.00%");
}

TEST(HitText, ExportWritesAlignedPairsWithTheRecordNameReadAgain)
{
    TTempDir dir;
    WriteFile(dir.File("db.fa"), ">first\nACGT\n>second read\nGGTTAA\n");
    // Each hit exports two entries, the query row and then the record row, both under the record's
    // name. Each row is left-padded with one dash per offset column: offset 1 turns "-ACG" into
    // "--ACG", and offset 3 turns "TT" into "---TT".
    TQueryEntry one = Hit("ACG", 0, "-ACG", 1);
    one.DB_Name = dir.File("db.fa");
    one.DB_FilePosition = 11;
    one.DB_SampleName = "second read";
    TQueryEntry two = Hit("TT", 3, "GGTT", 0);
    two.DB_Name = dir.File("db.fa");
    two.DB_FilePosition = 0;
    two.DB_SampleName = "first";
    // Any existing output is replaced, not appended to.
    WriteFile(dir.File("out.fa"), "old");
    ExportHits({one, two}, dir.File("out.fa"));
    EXPECT_EQ(ReadFile(dir.File("out.fa")), ">second read\r\nACG\r\n>second read\r\n--ACG\r\n"
                                            ">first\r\n---TT\r\n>first\r\nGGTT\r\n");
}

TEST(HitText, ExportOfAHitWhoseDatabaseIsGoneWritesEmptyHeaders)
{
    TTempDir dir;
    TMessageCapture messages;
    TQueryEntry placeholder;
    // A default hit has no database file. Export still writes two empty entries and reports the
    // unreadable file once.
    ExportHits({placeholder}, dir.File("out.fa"));
    EXPECT_EQ(ReadFile(dir.File("out.fa")), ">\r\n\r\n>\r\n\r\n");
    EXPECT_EQ(messages.Messages(), std::vector<std::string>{"Could not read or find file: \r\n"});
}

// A position prefix is taken only when the text begins with '[' and contains a closing ']'.
TEST(QueryField, SplitsThePositionPrefix)
{
    const struct
    {
        std::string Text;
        std::string FileName;
        int64_t Position;
    } cases[] = {
        {"/data/q.fa", "/data/q.fa", 0},
        {"[1234]/data/q.fa", "/data/q.fa", 1234},
        {"[6442450944]/data/big.fa", "/data/big.fa", 6'442'450'944},
        {"[12/data/q.fa", "[12/data/q.fa", 0},     // no closing bracket: all of it is the name
        {" [12]/data/q.fa", " [12]/data/q.fa", 0}, // a leading blank: likewise
        {"[7]", "", 7},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        const auto field = ParseQueryField(c.Text);
        EXPECT_EQ(field.FileName, c.FileName) << c.Text;
        EXPECT_EQ(field.FilePosition, c.Position) << c.Text;
    }
    // MakeQueryField builds the prefixed form that ParseQueryField splits back.
    EXPECT_EQ(MakeQueryField(1234, "/data/q.fa"), "[1234]/data/q.fa");
}

TEST(QueryField, ANonNumericPrefixIsAConversionError)
{
    for (const char* text : {"[]/data/q.fa", "[12a]/data/q.fa"}) {
        try {
            ParseQueryField(text);
            FAIL() << text;
        } catch (const TFormatError& e) {
            // This is the text between the brackets, which the error message quotes.
            const std::string inner = std::string(text).substr(1, std::string(text).find(']') - 1);
            EXPECT_EQ(std::string(e.what()), "'" + inner + "' ist kein gültiger Integerwert");
        }
    }
}
