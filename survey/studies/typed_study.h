// A study's typed result, whichever study it is: what the writers take, read once from the
// study's object (its JSON, the file format).
#pragma once

#include <variant>

#include "contention_result.h"
#include "hooks_result.h"
#include "pairs_result.h"
#include "place.h"
#include "sharing_result.h"

namespace survey {

using typed_study_t = std::variant<pairs_result, contention_result, sharing_result, hooks_result, place_result>;

inline const study_common_t& common_of(const typed_study_t& study)
{
    return std::visit([](const auto& r) -> const study_common_t& { return r.common; }, study);
}

// Where an imported study's figures came from; none for a measured one.
inline std::optional<pairs_import_t> imported_of(const typed_study_t& study)
{
    const pairs_result* pairs = std::get_if<pairs_result>(&study);
    return pairs != nullptr ? pairs->imported : std::nullopt;
}

}  // namespace survey
