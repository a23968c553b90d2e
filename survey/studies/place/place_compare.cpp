// The advice of two place studies, as compare puts it beside the figures.
#include "cores.h"
#include "json_input.h"
#include "place_study.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

// Sets the advice of two place studies side by side as a JSON object and renders that object as
// terminal text. The first function yields null unless both studies hold an answer for the same
// pattern. The second reads back the keys "text" and "run" that the first wrote, so the two must
// change together.
json place_compare_extra(const typed_study_t& a, const typed_study_t& b, bool)
{
    const place_result* pa = result_as<place_result>(a);
    const place_result* pb = result_as<place_result>(b);
    if (pa == nullptr || pb == nullptr || !pa->answer || !pb->answer || pa->pattern != pb->pattern)
        return nullptr;
    const std::string& pattern = pa->pattern;
    const std::vector<int>& ca = pa->answer->cores;
    const std::vector<int>& cb = pb->answer->cores;
    const std::string cores_a = format_core_list(ca), cores_b = format_core_list(cb);
    const bool holds = pa->answer->holds && pb->answer->holds;
    // The core lists are compared element by element, so {0, 1} against {1, 0} counts as different
    // advice.
    const std::string text = "place " + pattern + ": " +
                             (ca == cb ? "both advise cores " + cores_a : "A advises cores " + cores_a + ", B " + cores_b) +
                             (holds ? "" : "; at least one of the answers does not hold");
    json out = {{"pattern", pattern}, {"a", ca}, {"b", cb}, {"same", ca == cb}, {"text", text}};
    // A side without a program run is passed as a null pointer, and "run" is left out when the
    // comparison is null.
    if (json run = program_compare(pa->program ? &*pa->program : nullptr, pb->program ? &*pb->program : nullptr); !run.is_null())
        out["run"] = run;
    return out;
}

std::string place_compare_text(const json& place, bool color)
{
    return "\n" + paint("advice", "1", color) + "\n  " + printable(place["text"].get<std::string>()) + "\n" +
           (place.contains("run") ? program_compare_text(place["run"], color) : "");
}

}  // namespace survey
