// The survey's one kind of refusal: bad input or a run that cannot be done, with a message that
// names the problem. The command line prints it on one line and exits non-zero.
#pragma once

#include <stdexcept>

namespace survey {

struct survey_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace survey
