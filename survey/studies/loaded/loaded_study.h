// The loaded study's writers and its entry (the study itself: loaded.h).
#pragma once

#include <string>

#include "loaded.h"
#include "study_entry.h"

namespace survey {

// The readable report (coloured with ANSI escapes when `color`): a table per pair by load and
// place, its factor against the pair alone and "beyond spread" marked; then the tail.
std::string loaded_text(const loaded_result& r, bool color);
// A row per point and round, the point's figures beside each.
std::string loaded_csv(const loaded_result& r);
// Grouped bars: per pair a panel, per load a group, per place a bar of the factor against alone.
drawing_t loaded_drawing(const loaded_result& r, const std::string& machine);
// Its part of the page: the tables as HTML.
std::string loaded_page(const loaded_result& r);

study_entry_t loaded_study_entry();

}  // namespace survey
