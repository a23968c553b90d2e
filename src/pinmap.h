// The core manager: hands out the core of the next reader or writer.
#pragma once

#include <cstdint>

struct pinmap_t {
    int32_t initialized;
    int32_t writer_core;
    int32_t remaining_writers;
    int32_t reader_core;
    int32_t remaining_readers;
    int32_t max_cores;
};

extern pinmap_t pinmap;

// Starts the manager with the number of online processors.
void init_pinmap();
// Starts the manager as if `cores` processors were online.
void init_pinmap_cores(int32_t cores);
int32_t next_reader_core();
int32_t next_writer_core();
