#include "pinmap.h"

#include <unistd.h>

#include "globals.h"

pinmap_t pinmap;

// Signed, truncating remainder: a negative sum stays negative. Taken in 64 bits so that
// large shifts and gaps cannot overflow; the result always fits 32 bits again.
static int32_t wrap(int64_t core)
{
    if (pinmap.max_cores <= 0)
        return static_cast<int32_t>(core);
    return static_cast<int32_t>(core % pinmap.max_cores);
}

void init_pinmap()
{
    init_pinmap_cores(static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

void init_pinmap_cores(int32_t cores)
{
    pinmap.max_cores = cores;
    pinmap.reader_core = core_shift;
    pinmap.remaining_readers = readers_size;
    if (reader_writer_pairs != 0 && pinmap.remaining_readers != 0)
        pinmap.writer_core = wrap(int64_t{core_shift} + coreinc);
    else  // first core behind the readers' block, plus the gap; not reduced
        pinmap.writer_core = static_cast<int32_t>(int64_t{readers_size} * coreinc + core_shift + core_gap);
    pinmap.remaining_writers = writers_size;
    pinmap.initialized = 1;
}

int32_t next_reader_core()
{
    int32_t core = pinmap.reader_core;
    // While pairs are placed, a reader steps over its partner's core.
    int64_t step = (reader_writer_pairs != 0 && pinmap.remaining_writers != 0) ? 2 * int64_t{coreinc} : coreinc;
    pinmap.reader_core = wrap(pinmap.reader_core + step);
    --pinmap.remaining_readers;
    return core;
}

int32_t next_writer_core()
{
    int32_t core = pinmap.writer_core;
    int64_t step = coreinc;
    if (reader_writer_pairs != 0)
        step = pinmap.remaining_readers != 0 ? 2 * int64_t{coreinc} : int64_t{coreinc} + core_gap;
    pinmap.writer_core = wrap(pinmap.writer_core + step);
    --pinmap.remaining_writers;
    return core;
}
