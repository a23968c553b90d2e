// Comparing two surveys: the same figures side by side, their ratio, and a mark where the
// difference is beyond both spreads.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "report.h"

namespace survey {

struct compare_options_t {
    // Across two machines, compare the pair figures by CPU number all the same.
    bool pairs_by_cpu_number = false;
};

// Matches the "figures" of every study that both documents hold, by study and key. Across two
// machines ("machines": a different source, processor or number of CPUs) the pair-by-pair
// figures are left out (counted in the study's "pairs_left_out") unless the options ask for them.
// A figure that a flag of either side names (writers not all running, unstable, cores moving), or
// that ran on a core busy with other work, carries "suspect" (why). Within both ranges it is
// counted as suspect, neither better nor worse; beyond them it is a difference all the same,
// counted as worse, better or changed, and "flagged_changes" says how many of those are flagged.
// Adds "notes" on what makes the comparison unfair: for the documents, one that is incomplete or
// studies only one holds; for each study, settings that differ (key by key; seeds and the
// instrument's path aside) and a study that is incomplete. Each study both hold whose entry has a
// compare_extra adds what it says under its compare_member (pairs: "levels"). Every study is read
// through its typed result. Throws survey_error when either is not a survey document of this schema, a figure holds
// no numbers or a key twice, or they share no study.
nlohmann::json compare_documents(const survey_document_t& a, const survey_document_t& b, const std::string& name_a,
                                 const std::string& name_b, const compare_options_t& options = {});

// The readable table of a comparison.
std::string compare_text(const nlohmann::json& comparison, bool color);

}  // namespace survey
