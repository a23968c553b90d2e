/*
 * Builds the study list once, on the first call, and answers name lookups with a linear search of
 * it, so a pointer it hands out stays valid until the program's static objects are destroyed.
 */
#include "registry.h"

#include "contention_study.h"
#include "hooks_study.h"
#include "loaded_study.h"
#include "pairs_study.h"
#include "place_study.h"
#include "sharing_study.h"

namespace survey {

const std::vector<study_entry_t>& registered_studies()
{
    static const std::vector<study_entry_t> studies = {
        pairs_study_entry(),
        contention_study_entry(),
        sharing_study_entry(),
        hooks_study_entry(),
        place_study_entry(),
        loaded_study_entry(),
    };
    return studies;
}

const study_entry_t* find_study(const std::string& name)
{
    for (const study_entry_t& s : registered_studies())
        if (s.name == name)
            return &s;
    return nullptr;
}

}  // namespace survey
