// The one fatal-error path.
#pragma once

#include <cstdint>

// With -1 writes "error: -1: msg", otherwise msg with the system's text for the error number;
// then ends the whole process, from any thread, with status 255.
[[noreturn]] void error_exit(int32_t error, const char* msg);
