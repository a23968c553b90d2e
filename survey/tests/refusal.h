// What the survey says when it refuses: the message of the survey_error a call throws.
#pragma once

#include <string>

#include "survey_error.h"

// The message of the survey_error `f` throws, or "" when it throws none.
template <typename F>
std::string refusal(F f)
{
    try {
        f();
    } catch (const survey::survey_error& e) {
        return e.what();
    }
    return "";
}
