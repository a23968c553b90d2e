// The clock of the measurement.
#pragma once

#include <cstdint>

// A clock reading or a duration in nanoseconds.
using mtime_t = uint64_t;

// The monotonic clock in nanoseconds; aborts if it cannot be read.
mtime_t mtime();
