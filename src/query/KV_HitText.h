#pragma once

#include "query/KV_QueryEntry.h"

#include <string>

// The text of a hit, made here so that the desktop hit list, the command line and the export
// show the same characters. Texts are UTF-8; lines are joined by CR LF.

// "[ID=" + ID + "] " + "R◄-" (reverse complement) or "F-►" (forward) + " " + record name.
std::string HitTitle(const TQueryEntry& aEntry);

// "Identity = " + identity with two decimals + "%" + CR LF + "Matches/Mismatches: " + matches +
// "/" + mismatches + ", Gaps: " + gaps in the query + "/" + gaps in the record; for a local hit
// (whose figures describe its stretch) CR LF + "Local stretch: query " + first + "-" + last
// query position + ", hit " + first + "-" + last position of the record as aligned.
// aDecimalSeparator is the user's locale separator.
std::string HitDescription(const TQueryEntry& aEntry, char aDecimalSeparator = '.');

// The three-line alignment: "Query   " line, "Fit            " marker line ("|" for equal
// characters, "●" for different ones, "." for the columns of a local hit outside its stretch) and
// "Hit     " line, over the columns where both strings have a character. Numbers give the first
// shown position in the gapped string and the last shown position without the gaps shown.
std::string GetFitString(const TQueryEntry& QueryEnt);
