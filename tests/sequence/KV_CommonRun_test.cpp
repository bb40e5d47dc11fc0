#include "sequence/KV_CommonRun.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The first-occurrence finders of the common-run search against string_view::find, their slow
// twin, on texts framed as the search frames them.

namespace {

using namespace KVKernels;

const TKernelStopCheck gNever;

std::string Framed(const std::string& aCodes)
{
    return EndOfSeq1 + aCodes + EndOfSeq1;
}

struct TText
{
    const char* Name;
    std::string Codes;
};

// Texts where the chains are built differently: plain bases, ambiguity codes and 0 breaking the
// runs of single-base codes (so that many positions lie in the tail chain), runs of N, poly-A
// (one chain holds everything, so the walks exhaust their budget and the suffix array takes
// over), and texts shorter than a key.
std::vector<TText> Texts()
{
    std::mt19937 random(17);
    const auto base = [&random] { return static_cast<char>(1 << (random() % 4)); };
    std::vector<TText> texts;
    std::string bases(3000, '\0');
    for (char& c : bases) {
        c = base();
    }
    texts.push_back({"random bases", bases});
    std::string mixed = bases;
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        const uint32_t pick = random() % 100;
        if (pick < 8) {
            mixed[i] = static_cast<char>(random() % 16);
        }
    }
    texts.push_back({"bases with ambiguity codes and 0", mixed});
    std::string nRuns = bases.substr(0, 1500);
    for (std::size_t i = 40; i + 30 < nRuns.size(); i += 97) {
        nRuns.replace(i, 3 + i % 25, 3 + i % 25, '\x0F');
    }
    texts.push_back({"bases with N runs", nRuns});
    std::string polyA(2500, '\x08');
    for (std::size_t i = 60; i < polyA.size(); i += 89) {
        polyA[i] = '\x04';
    }
    texts.push_back({"poly-A with a C every 89th", polyA});
    texts.push_back({"seven bases", "\x01\x02\x04\x08\x01\x02\x04"});
    texts.push_back({"eight bases", "\x01\x02\x04\x08\x01\x02\x04\x08"});
    texts.push_back({"empty", ""});
    return texts;
}

// The probes of a text: every substring up to 14 bytes, some longer ones, each also with its
// last byte changed, and random probes of single-base codes of the lengths that take the short
// chains (mostly absent).
std::vector<std::string> Probes(const std::string& aText)
{
    std::mt19937 random(23);
    std::vector<std::string> probes;
    for (std::size_t start = 0; start < aText.size(); start += 1 + start / 50) {
        for (std::size_t length = 1; length <= 40 && start + length <= aText.size();
             length += length < 14 ? 1 : 13) {
            std::string probe = aText.substr(start, length);
            probes.push_back(probe);
            for (const char other : {'\x00', '\x02', '\x0F', '\x10', '\x20', '\xAC'}) {
                probe.back() = other;
                probes.push_back(probe);
            }
        }
    }
    for (int i = 0; i < 3000; ++i) {
        std::string probe(5 + random() % 4, '\0');
        for (char& c : probe) {
            c = static_cast<char>(1 << (random() % 4));
        }
        probes.push_back(probe);
    }
    probes.emplace_back();
    probes.push_back(aText + '\x01');
    return probes;
}

constexpr std::size_t ProbesPerFinder = 20;

TEST(FirstOccurrenceFinder, FindsWhatFindFinds)
{
    std::vector<uint32_t> head;
    std::vector<uint32_t> next;
    for (const TText& text : Texts()) {
        SCOPED_TRACE(text.Name);
        const std::string framed = Framed(text.Codes);
        TStopPoll poll(gNever);
        const std::vector<std::string> probes = Probes(framed);
        // A new finder for every group of probes, so that most are answered by the chains before
        // the walks exhaust their budget; the tables of the finder before are reused and must
        // leave nothing behind.
        for (std::size_t group = 0; group < probes.size(); group += ProbesPerFinder) {
            TFirstOccurrenceFinder finder(framed, head, next, poll);
            for (std::size_t i = group; i < std::min(group + ProbesPerFinder, probes.size()); ++i) {
                const std::string& probe = probes[i];
                const std::size_t expected =
                    probe.empty() ? std::string_view::npos : std::string_view(framed).find(probe);
                ASSERT_EQ(finder.Find(probe, poll), expected) << "probe of " << probe.size();
            }
        }
    }
}

TEST(QueryProbeFinder, FindsWhatFindFinds)
{
    for (const TText& text : Texts()) {
        SCOPED_TRACE(text.Name);
        const std::string framed = Framed(text.Codes);
        const TQueryProbeFinder finder(framed);
        TStopPoll poll(gNever);
        TProbeWork work;
        int probeCount = 0;
        for (const std::string& probe : Probes(framed)) {
            if (probeCount++ % ProbesPerFinder == 0) {
                work = {0, TProbeWork::BudgetFor(text.Codes.size())}; // as for a new candidate
            }
            // The search's probes hold no frame of the query, and the finder need not find one.
            if (!std::all_of(probe.begin(), probe.end(),
                             [](char aByte) { return aByte >= 0 && aByte < 16; })) {
                continue;
            }
            const std::size_t expected =
                probe.empty() ? std::string_view::npos : std::string_view(framed).find(probe);
            bool noZero = false;
            ASSERT_EQ(finder.Find(probe, noZero, work, poll), expected)
                << "probe of " << probe.size();
            if (noZero) {
                ASSERT_EQ(probe.find('\0'), std::string::npos);
            }
        }
    }
}

} // namespace
