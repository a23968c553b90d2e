// Settings that both modules read, and the type of an iteration hook.
#pragma once

#include <cstddef>
#include <cstdint>

// One element of the shared area; sizes and offsets count these bytes.
using data_t = uint8_t;

// An iteration hook: called with the caller's kernel thread id before and after every sweep.
using sync_func_t = void (*)(int32_t);

extern size_t data_size;
extern int32_t readers_size;
extern int32_t writers_size;
extern int32_t core_shift;
extern int32_t core_gap;
extern int32_t coreinc;
extern int32_t repeats;
extern int32_t disjunct_data;
extern int32_t dependent_write;
extern int32_t reader_writer_pairs;
extern sync_func_t synchronize;
