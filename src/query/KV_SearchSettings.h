#pragma once

#include <cstdint>

// The settings of one search request, with the defaults that every front end offers: the
// desktop app's fields, the command-line tool's options, the benchmarks and the tests start from
// a default-constructed value.
struct TSearchSettings
{
    // What a hit needs: this many matching columns and at least this identity in percent.
    uint32_t MinMatches = 70;
    float MinIdentity = 90;
    // Local alignment: only the best-matching part of a read counts.
    bool Local = false;

    // Internal parameters of TKVQuery::Start, the same for every request: the k-mer hit count
    // (not consulted), the shortest main common run and the window size of the diagonal search.
    uint32_t MinKmerHits = 1;
    uint32_t MinLCSlength = 8;
    uint32_t MatrixSize = 8;
};
