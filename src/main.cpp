// zarnith: readers and writers pinned to cores of their own sweep one shared byte area,
// and the run reports nanoseconds per byte operation for every thread.

#include <getopt.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <emmintrin.h>

#include "error.h"
#include "globals.h"
#include "measure.h"
#include "pinmap.h"
#include "thread.h"

// ---------------------------------------------------------------------------------------------
// Settings

void nop(int32_t i);

size_t data_size = 1024;
int32_t readers_size = 2;
int32_t writers_size = 1;
int32_t core_shift = 0;
int32_t core_gap = 0;
int32_t coreinc = 1;
int32_t repeats = 100;
int32_t disjunct_data = 0;
int32_t dependent_write = 0;
int32_t dependent_write_atomic = 0;
int32_t dependent_write_cas = 0;
int32_t aligned_access_only = 0;
int32_t cas_condition = 0;
int32_t conditional_cas = 0;
int32_t cross_access = 0;
int32_t reader_writer_pairs = 0;
sync_func_t synchronize = nop;
function_t reader_function = nullptr;
function_t writer_function = nullptr;

// The value of the last -b, kept so that a name that is no hook can be refused by name.
const char* hook_name = nullptr;

// ---------------------------------------------------------------------------------------------
// Words that many cores hit: each starts a cache line of its own and fills it, so that its
// traffic never lands on the settings that every kernel reads.

alignas(64) data_t global_value_line[64];
alignas(64) int64_t shared_counter_lock_line[8];
alignas(64) int32_t mutex_holder_line[16];

// The one byte that writer_global_data stores to.
data_t& global_value = global_value_line[0];
// The counter hook's running sum, and the spin hook's lock word (0 free, else the holder's id).
int64_t& shared_counter_lock = shared_counter_lock_line[0];
// Kernel thread id of the thread that holds `mutex`, 0 while it is free.
int32_t& mutex_holder = mutex_holder_line[0];

// Room for one mutex on a cache line of its own. The room itself starts a line and is padded to
// whole lines, so that no setting that the kernels read lands on the line the lockers write.
struct alignas(64) mutex_room_t {
    unsigned char area[104];
};
static mutex_room_t mutex_room;
unsigned char (&mutex_area)[104] = mutex_room.area;
pthread_mutex_t* mutex = nullptr;

// The start barrier: threads still leaving it write its words while others already sweep, so it
// gets lines of its own too.
struct alignas(64) barrier_room_t {
    pthread_barrier_t barrier;
};
static barrier_room_t barrier_room;

// ---------------------------------------------------------------------------------------------
// Runtime: errors, clock, thread id, pinned threads

// A zero-filled record of `bytes` that starts a 64-byte cache line and is padded to whole lines,
// so that nothing another thread touches shares a line with it; null if it cannot be allocated.
// Kept out of line: the kernels call it before their barrier, and its zero fill is not theirs.
[[gnu::noinline]] void* line_calloc(size_t bytes)
{
    size_t padded = (bytes + 63) & ~size_t{63};
    void* p = aligned_alloc(64, padded);
    if (p != nullptr)
        memset(p, 0, padded);
    return p;
}

void error_exit(int32_t error, const char* msg)
{
    // Threads may fail together (several pinnings at once); the first one reports and ends the
    // process, the others wait for the end without a message of their own.
    static std::atomic<bool> exiting{false};
    if (exiting.exchange(true))
        for (;;)
            pause();
    // What was already written to standard output (the usage text, result lines) comes first
    // when both streams go to one file or pipe.
    fflush(stdout);
    if (error == -1) {
        fprintf(stderr, "error: %d: %s\n", error, msg);
    } else {
        errno = error;
        perror(msg);
    }
    // End at once: other threads may still run, so no exit handlers or destructors may run under them.
    _exit(-1 & 0xff);
}

mtime_t mtime()
{
    timespec ts;
    int ret = clock_gettime(CLOCK_MONOTONIC, &ts);
    assert(ret == 0);
    (void)ret;
    return static_cast<mtime_t>(ts.tv_sec) * 1000000000ULL + static_cast<mtime_t>(ts.tv_nsec);
}

pid_t sys_gettid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void* task_exec(void* arg)
{
    task_t* task = static_cast<task_t*>(arg);
    function_t function = task->function;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (task->core >= 0 && task->core < CPU_SETSIZE)
        CPU_SET(task->core, &set);
    int s = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (s != 0)
        error_exit(s, "set cpu affinity");
    sched_yield();
    return function(task);
}

int32_t start_thread(pthread_t* t, int32_t core, function_t function, void* parameters)
{
    pthread_attr_t attr;
    int s = pthread_attr_init(&attr);
    if (s != 0)
        error_exit(s, "pthread_attr_init");
    s = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (s != 0)
        error_exit(s, "pthread_attr_setdetachstate");
    task_t* task = static_cast<task_t*>(line_calloc(sizeof(task_t)));
    if (task == nullptr)
        error_exit(-1, "cannot allocate a task");
    task->function = function;
    task->parameters = parameters;
    task->core = core;
    s = pthread_create(t, &attr, task_exec, task);
    if (s != 0)
        error_exit(s, "pthread_create");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Parameter blocks

struct parameters_t {
    data_t* data;
    size_t size;
    int64_t value;
    int repeat;
    pthread_barrier_t* barrier;
};

// Offset of the next thread's slice: with disjunct data the thread whose role still counts
// `remaining` tasks gets slice remaining - 1, so the last one created gets slice 0.
static int64_t slice_offset(int32_t remaining, size_t slice_size)
{
    if (disjunct_data == 0)
        return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(int64_t{remaining} - 1) * slice_size);
}

static parameters_t* create_params(int32_t remaining, data_t* data, pthread_barrier_t* barrier,
                                   int32_t repeats, size_t data_size)
{
    // The kernels store into their block on every byte: it must not share a line with anything.
    parameters_t* p = static_cast<parameters_t*>(line_calloc(sizeof(parameters_t)));
    assert(p);
    p->data = data + slice_offset(remaining, data_size);
    p->size = data_size;
    p->barrier = barrier;
    p->repeat = repeats;
    p->value = 0;
    return p;
}

parameters_t* create_reader_params(data_t* data, pthread_barrier_t* barrier, int32_t repeats, size_t data_size)
{
    return create_params(pinmap.remaining_readers, data, barrier, repeats, data_size);
}

parameters_t* create_writer_params(data_t* data, pthread_barrier_t* barrier, int32_t repeats, size_t data_size)
{
    return create_params(pinmap.remaining_writers, data, barrier, repeats, data_size);
}

// ---------------------------------------------------------------------------------------------
// Kernels
//
// One frame runs every kernel; each kernel passes its inner body. The block is reached through
// a volatile pointer, so its size, data and value are read (and value written) on every byte
// exactly as a body lists them. The area is shared by all threads without locks, so its bytes
// are reached through single-byte atomics: relaxed loads and stores are the processor's plain
// byte moves, and the increments are the named locked byte instructions. None of these can be
// merged, widened, hoisted or vectorised by the compiler.

using block_t = volatile parameters_t;

// The plain byte accesses. A volatile access is the processor's byte move at the address as
// computed (`add %rdx,%rax; movzbl (%rax),%eax`), the very instructions of a loop written by
// hand; GCC gives a relaxed atomic_ref the indexed form (`movzbl (%rax,%rdx,1)`) instead, which
// measured 7% slower per byte here. ThreadSanitizer counts volatile accesses of two threads as
// a race, so its builds keep the atomic form, which it understands.
#if defined(__SANITIZE_THREAD__)
static inline data_t load_byte(data_t* a)
{
    return std::atomic_ref<data_t>(*a).load(std::memory_order_relaxed);
}

static inline void store_byte(data_t* a, data_t x)
{
    std::atomic_ref<data_t>(*a).store(x, std::memory_order_relaxed);
}
#else
static inline data_t load_byte(data_t* a)
{
    return *static_cast<volatile data_t*>(a);
}

static inline void store_byte(data_t* a, data_t x)
{
    *static_cast<volatile data_t*>(a) = x;
}
#endif

// One locked byte compare-and-exchange from x to y; true if the byte held x.
static inline bool cas_byte(data_t* a, data_t x, data_t y)
{
    return std::atomic_ref<data_t>(*a).compare_exchange_strong(x, y, std::memory_order_seq_cst);
}

// Start of the 64-byte cache line that holds a.
static inline data_t* line_of(data_t* a)
{
    return reinterpret_cast<data_t*>(reinterpret_cast<uintptr_t>(a) & ~uintptr_t{63});
}

// Byte index of step i in the scattered order: 8 rows of `row` bytes, visited column by column.
static inline size_t scattered(size_t i, size_t row)
{
    return (i % 8) * row + i / 8;
}

// What a kernel adds to the frame: its thread id as the block's value before the barrier, the
// scattered order's row length, the parity of its core.
struct frame_steps_t {
    bool value_is_tid;
    bool row_length;
    bool core_parity;
};

constexpr frame_steps_t plain_frame{false, false, false};
constexpr frame_steps_t tid_frame{true, false, false};
constexpr frame_steps_t scattered_frame{false, true, false};
constexpr frame_steps_t scattered_tid_frame{true, true, false};
constexpr frame_steps_t parity_frame{false, false, true};

// What the inner body may use besides the block and the indices.
struct sweep_t {
    size_t row;   // row length of the scattered order
    int32_t odd;  // low bit of the task's core
};

template <frame_steps_t steps, typename Body>
[[gnu::always_inline]] static inline void* kernel_frame(void* arg, Body body)
{
    task_t* task = static_cast<task_t*>(arg);
    block_t* p = static_cast<parameters_t*>(task->parameters);
    measuring_result_t* result = static_cast<measuring_result_t*>(line_calloc(sizeof(measuring_result_t)));
    if (result == nullptr)
        error_exit(-1, "cannot allocate a result");
    result->task = task;
    if constexpr (steps.value_is_tid)
        p->value = sys_gettid();
    const int32_t tid = sys_gettid();
    sweep_t sweep{0, 0};
    if constexpr (steps.core_parity)
        sweep.odd = task->core & 1;
    pthread_barrier_wait(p->barrier);
    result->begin = mtime();
    if constexpr (steps.row_length)
        sweep.row = p->size / 8;
    for (int32_t j = 0; j < p->repeat; ++j) {
        synchronize(tid);
        for (size_t i = 0; i < p->size; ++i)
            body(p, i, j, sweep);
        synchronize(tid);
    }
    result->end = mtime();
    return result;
}

#define KERNEL_BODY [](block_t* p, size_t i, int32_t j, const sweep_t& sweep) __attribute__((always_inline))

void* reader(void* arg)
{
    return kernel_frame<plain_frame>(arg, KERNEL_BODY {
        (void)j, (void)sweep;
        int64_t v = p->value;
        data_t* d = p->data;
        data_t x = load_byte(d + i);
        p->value = static_cast<int64_t>(static_cast<uint64_t>(v) + x);
    });
}

void* writer(void* arg)
{
    return kernel_frame<tid_frame>(arg, KERNEL_BODY {
        (void)sweep;
        int64_t v = p->value;
        data_t* d = p->data;
        store_byte(d + i, static_cast<data_t>(v + j));
    });
}

void* reader_cross_access(void* arg)
{
    return kernel_frame<scattered_frame>(arg, KERNEL_BODY {
        (void)j;
        size_t k = scattered(i, sweep.row);
        int64_t v = p->value;
        data_t* d = p->data;
        data_t x = load_byte(d + k);
        p->value = static_cast<int64_t>(static_cast<uint64_t>(v) + x);
    });
}

void* writer_cross_access(void* arg)
{
    return kernel_frame<scattered_tid_frame>(arg, KERNEL_BODY {
        size_t k = scattered(i, sweep.row);
        int64_t v = p->value;
        data_t* d = p->data;
        store_byte(d + k, static_cast<data_t>(v + j));
    });
}

void* writer_global_data(void* arg)
{
    return kernel_frame<tid_frame>(arg, KERNEL_BODY {
        (void)j, (void)sweep;
        int64_t v = p->value;
        // The atomic form stores at the global's code-relative address itself; through a volatile
        // pointer GCC would load the address into a register first.
        std::atomic_ref<data_t>(global_value).store(static_cast<data_t>(v + static_cast<int64_t>(i)),
                                                    std::memory_order_relaxed);
    });
}

void* reader_dependent_write(void* arg)
{
    return kernel_frame<plain_frame>(arg, KERNEL_BODY {
        (void)j, (void)sweep;
        data_t x = load_byte(p->data + i);
        store_byte(p->data + i, static_cast<data_t>(2 * x));
    });
}

void* writer_atomic_increment(void* arg)
{
    return kernel_frame<plain_frame>(arg, KERNEL_BODY {
        (void)j, (void)sweep;
        std::atomic_ref<data_t>(*(p->data + i)).fetch_add(1, std::memory_order_seq_cst);
    });
}

void* writer_atomic_increment_aligned(void* arg)
{
    return kernel_frame<plain_frame>(arg, KERNEL_BODY {
        (void)j, (void)sweep;
        std::atomic_ref<data_t>(*line_of(p->data + i)).fetch_add(1, std::memory_order_seq_cst);
    });
}

void* writer_cas_increment(void* arg)
{
    return kernel_frame<plain_frame>(arg, KERNEL_BODY {
        (void)j, (void)sweep;
        data_t* a = p->data + i;
        data_t x;
        do {
            x = load_byte(a);
        } while (!cas_byte(a, x, static_cast<data_t>(x + 1)));
    });
}

void* writer_cas_increment_aligned(void* arg)
{
    return kernel_frame<plain_frame>(arg, KERNEL_BODY {
        (void)j, (void)sweep;
        data_t* a = line_of(p->data + i);
        data_t x;
        do {
            x = load_byte(a);
        } while (!cas_byte(a, x, static_cast<data_t>(x + 1)));
    });
}

// Waits with plain loads until the line byte has this core's parity, then one locked exchange.
void* writer_conditional_cas(void* arg)
{
    return kernel_frame<parity_frame>(arg, KERNEL_BODY {
        (void)j;
        data_t* a = line_of(p->data + i);
        for (;;) {
            data_t x = load_byte(a);
            data_t y = static_cast<data_t>(x + 1);
            if ((x & 1) != sweep.odd)
                continue;
            if (cas_byte(a, x, y))
                break;
        }
    });
}

// Every attempt is a locked exchange that expects the byte moved to this core's parity.
void* writer_cas_condition(void* arg)
{
    return kernel_frame<parity_frame>(arg, KERNEL_BODY {
        (void)j;
        data_t* a = line_of(p->data + i);
        for (;;) {
            data_t x = load_byte(a);
            x = static_cast<data_t>(x + (sweep.odd ^ (x & 1)));
            data_t y = static_cast<data_t>(x + 1);
            if (cas_byte(a, x, y))
                break;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Iteration hooks

void nop(int32_t) {}

void lock(int32_t i)
{
    // Only the holder writes its own id into the record, so seeing it there means holding the mutex.
    std::atomic_ref<int32_t> holder(mutex_holder);
    if (holder.load(std::memory_order_relaxed) == i) {
        holder.store(0, std::memory_order_relaxed);
        if (pthread_mutex_unlock(mutex) != 0)
            error_exit(-1, "mutex unlock");
    } else {
        if (pthread_mutex_lock(mutex) != 0)
            error_exit(-1, "mutex lock");
        holder.store(i, std::memory_order_relaxed);
    }
}

void spin(int32_t i)
{
    std::atomic_ref<int64_t> word(shared_counter_lock);
    if (word.load(std::memory_order_relaxed) == int64_t{i}) {
        word.store(0, std::memory_order_release);
        return;
    }
    // Every attempt is one locked compare-and-exchange from 0; no pause, no plain read between.
    int64_t expected;
    do {
        expected = 0;
    } while (!word.compare_exchange_strong(expected, int64_t{i}, std::memory_order_seq_cst));
}

void counter(int32_t i)
{
    std::atomic_ref<int64_t>(shared_counter_lock).fetch_add(int64_t{i}, std::memory_order_seq_cst);
}

void barrier(int32_t)
{
    _mm_mfence();
}

sync_func_t decode_sync_func(const char* name)
{
    if (strcmp(name, "lock") == 0)
        return lock;
    if (strcmp(name, "spin") == 0)
        return spin;
    if (strcmp(name, "counter") == 0)
        return counter;
    if (strcmp(name, "barrier") == 0)
        return barrier;
    return nullptr;
}

// Places the lock hook's mutex on the first 64-byte boundary inside mutex_area; all zeros is an
// unlocked default mutex.
void place_mutex()
{
    uintptr_t at = (reinterpret_cast<uintptr_t>(mutex_area) + 64) & ~uintptr_t{63};
    mutex = reinterpret_cast<pthread_mutex_t*>(at);
    memset(static_cast<void*>(mutex), 0, sizeof(pthread_mutex_t));
}

// ---------------------------------------------------------------------------------------------
// Function map and command line

struct fmap_e_t {
    const char* nm;
    function_t fc;
};

static const fmap_e_t function_map[] = {
    {"reader", reader},
    {"reader_dependent_write", reader_dependent_write},
    {"reader_cross_access", reader_cross_access},
    {"writer", writer},
    {"writer_atomic_increment", writer_atomic_increment},
    {"writer_atomic_increment_aligned", writer_atomic_increment_aligned},
    {"writer_cas_increment", writer_cas_increment},
    {"writer_cas_increment_aligned", writer_cas_increment_aligned},
    {"writer_conditional_cas", writer_conditional_cas},
    {"writer_cas_condition", writer_cas_condition},
    {"writer_cross_access", writer_cross_access},
    {"writer_global_data", writer_global_data},
};

function_t get_function(const char* name)
{
    for (const fmap_e_t& e : function_map)
        if (strcmp(e.nm, name) == 0)
            return e.fc;
    return nullptr;
}

const char* get_function_str(function_t f)
{
    for (const fmap_e_t& e : function_map)
        if (e.fc == f)
            return e.nm;
    return nullptr;
}

void print_usage()
{
    printf("Zarnith\n");
    printf("  X <n>: number of repeats\n");
    printf("  m <n>: size of memory area to work on\n");
    printf("  r <n>: number of readers\n");
    printf("  w <n>: number of writers\n");
    printf("  R <function>: readers function\n");
    printf("  W <function>: writers function\n");
    printf("  s <n>: shift core assignment by n\n");
    printf("  g <n>: gap of n cores between readers and writers\n");
    printf("  p <n>: put pairs of 1 reader and 1 writer on neighbouring cores\n");
    printf("  b <t>: Insert a some kind of barrier before and after one iteration\n"
           "         Different values for t are possible: \n"
           "         - lock: lock/unlock a global lock (sequential execution)\n"
           "         - spin: lock/unlock a global spin lock \n"
           "         - counter: update a shared counter (like barrier plus update effort)\n"
           "         - barrier: insert a full memory barrier (hardware)\n");
    printf("  d: Insert direct write to shared data after each read in reader (write after read)\n");
    printf("  a: Perform an atomic increment of an address (write after read atomic)\n");
    printf("  c: Perform an atomic compare and set (write after read atomic without lock)\n");
    printf("  l: Perform cache line aligned accesses only\n");
    printf("  e: Use CAS to decide upon condition\n");
    printf("  f: Decide upon condition prior to CAS to decrease LOCK issues\n");
    printf("  j: Use disjunct data for each reader writer pair\n");
    printf("  t: Use every second core only (to suppress hyper-threading)\n");
    printf("  x: Access memory in a non-sequential manner (cross)\n");
    printf("  h: prints this help message\n");
}

// Decimal as strtol converts it, without an end pointer; 32-bit settings keep the low 32 bits.
static int64_t number(const char* s)
{
    return strtol(s, nullptr, 10);
}

static int32_t low32(const char* s)
{
    return static_cast<int32_t>(static_cast<uint32_t>(number(s)));
}

int32_t read_args(int32_t argc, char** argv)
{
    int c;
    while ((c = getopt(argc, argv, "m:r:R:w:W:s:g:paceflb:X:djhxt")) != -1) {
        switch (c) {
        case 'm': data_size = static_cast<size_t>(number(optarg)); break;
        case 'r': readers_size = low32(optarg); break;
        case 'R': reader_function = get_function(optarg); break;
        case 'w': writers_size = low32(optarg); break;
        case 'W': writer_function = get_function(optarg); break;
        case 's': core_shift = low32(optarg); break;
        case 'g': core_gap = low32(optarg); break;
        case 'p': reader_writer_pairs = 1; break;
        case 'a': dependent_write_atomic = 1; break;
        case 'c': dependent_write_cas = 1; break;
        case 'e': cas_condition = 1; break;
        case 'f': conditional_cas = 1; break;
        case 'l': aligned_access_only = 1; break;
        case 'b':
            synchronize = decode_sync_func(optarg);
            hook_name = optarg;
            break;
        case 'X': repeats = low32(optarg); break;
        case 'd': dependent_write = 1; break;
        case 'j': disjunct_data = 1; break;
        case 'h':
            print_usage();
            exit(0);
        case 'x': cross_access = 1; break;
        case 't': coreinc = 2; break;
        default:
            print_usage();
            error_exit(-1, "unknown argument");
        }
    }
    return 0;
}

// A -b value that names no hook would leave the kernels without one; refuse it by name.
static void check_hook()
{
    if (synchronize != nullptr)
        return;
    char msg[512];
    snprintf(msg, sizeof(msg), "unknown hook \"%.400s\" for -b: use lock, spin, counter or barrier", hook_name);
    error_exit(-1, msg);
}

static void print_settings()
{
    fprintf(stderr, "data size:    %ld\n", static_cast<long>(data_size));
    fprintf(stderr, "repeats:      %d\n", repeats);
    fprintf(stderr, "readers: %d\n", readers_size);
    fprintf(stderr, "reader function: %s\n", get_function_str(reader_function));
    fprintf(stderr, "writers: %d\n", writers_size);
    fprintf(stderr, "writer function: %s\n", get_function_str(writer_function));
    fprintf(stderr, "repeats: %d\n", repeats);
    fprintf(stderr, "core shift: %d\n", core_shift);
    fprintf(stderr, "core gap: %d\n", core_gap);
    fprintf(stderr, "pairing: %d\n", reader_writer_pairs);
    fprintf(stderr, "dependent write: %d\n", dependent_write);
    fprintf(stderr, "dependent write atomic: %d\n", dependent_write_atomic);
    fprintf(stderr, "dependent write cas: %d\n", dependent_write_cas);
    fprintf(stderr, "dependent write access aligned only: %d\n", aligned_access_only);
    fprintf(stderr, "conditional cas: %d\n", conditional_cas);
    fprintf(stderr, "cas condition: %d\n", cas_condition);
    fprintf(stderr, "disjunct data: %d\n", disjunct_data);
    fprintf(stderr, "barrier: ");
    if (synchronize == nop)
        fprintf(stderr, "nop()\n");
    else if (synchronize == lock)
        fprintf(stderr, "lock()\n");
    else if (synchronize == spin)
        fprintf(stderr, "spin()\n");
    else if (synchronize == counter)
        fprintf(stderr, "counter()\n");
    else if (synchronize == barrier)
        fprintf(stderr, "barrier()\n");
    fprintf(stderr, "cores: %d\n", pinmap.max_cores);
    fprintf(stderr, "-------\n");
}

// ---------------------------------------------------------------------------------------------
// Option checks and kernel choice

void check_options()
{
    int32_t writer_function_arguments =
        cross_access + dependent_write_atomic + dependent_write_cas + cas_condition + conditional_cas;
    if (writer_function_arguments > 1)
        error_exit(-1, "only one out of -a, -c, -e, -f or -x allowed!");
    if (dependent_write && cross_access)
        error_exit(-1, "combination of cross_access (-x) and dependent_write (-d) not supported.");
    if (aligned_access_only && !dependent_write_atomic && !dependent_write_cas)
        error_exit(-1, "combination of -l with -a and -c possible only!");

    if (reader_function == nullptr) {
        if (cross_access)
            reader_function = reader_cross_access;
        else if (dependent_write)
            reader_function = reader_dependent_write;
        else
            reader_function = reader;
    }
    if (writer_function == nullptr) {
        if (cross_access)
            writer_function = writer_cross_access;
        else if (dependent_write_atomic && aligned_access_only)
            writer_function = writer_atomic_increment_aligned;
        else if (dependent_write_atomic)
            writer_function = writer_atomic_increment;
        else if (dependent_write_cas && aligned_access_only)
            writer_function = writer_cas_increment_aligned;
        else if (dependent_write_cas)
            writer_function = writer_cas_increment;
        else if (cas_condition)
            writer_function = writer_cas_condition;
        else if (conditional_cas)
            writer_function = writer_conditional_cas;
        else
            writer_function = writer;
    }
    if (writer_function == writer_conditional_cas && (writers_size & 1))
        error_exit(-1, "conditional cas requires even amount of writers");
    if (writer_function == writer_cas_condition && (writers_size & 1))
        error_exit(-1, "cas condition requires even amount of writers");
}

// ---------------------------------------------------------------------------------------------
// Placement plan

// Runs the launches of a run in their order: with pairs the main reader's partner, then the
// remaining pairs, then lone readers, then lone writers. launch(true) launches a reader,
// launch(false) a writer; each launch lowers the manager's remaining count of its role.
template <typename Launch>
static void for_each_launch(Launch launch)
{
    if (reader_writer_pairs != 0) {
        launch(false);
        --reader_writer_pairs;
    }
    while (reader_writer_pairs != 0) {
        launch(true);
        launch(false);
        --reader_writer_pairs;
    }
    while (pinmap.remaining_readers != 0)
        launch(true);
    while (pinmap.remaining_writers != 0)
        launch(false);
}

struct planned_task_t {
    bool reader;
    int32_t core;
    int64_t offset;  // start of its block in the area
};

// The tasks of the run in launch order, the main task first, with the cores and blocks they
// will get: drawn on a copy of the core manager's state, which is left as it was.
std::vector<planned_task_t> plan_tasks()
{
    const pinmap_t saved_pinmap = pinmap;
    const int32_t saved_pairs = reader_writer_pairs;
    std::vector<planned_task_t> plan;
    if (readers_size == 0 && writers_size == 0)
        return plan;  // no task, not even the main one
    auto draw = [&](bool is_reader) {
        int32_t remaining = is_reader ? pinmap.remaining_readers : pinmap.remaining_writers;
        int64_t offset = slice_offset(remaining, data_size);
        int32_t core = is_reader ? next_reader_core() : next_writer_core();
        plan.push_back({is_reader, core, offset});
    };
    draw(readers_size != 0);
    for_each_launch(draw);
    pinmap = saved_pinmap;
    reader_writer_pairs = saved_pairs;
    return plan;
}

// How a kernel uses the area: reads only (or writes elsewhere), writes the bytes of its block,
// writes the first byte of every line its block touches, or takes parity turns on those bytes.
enum class area_use_t { reads, writes_bytes, writes_line_starts, parity_turns };

static area_use_t area_use(function_t f)
{
    if (f == writer_conditional_cas || f == writer_cas_condition)
        return area_use_t::parity_turns;
    if (f == writer_atomic_increment_aligned || f == writer_cas_increment_aligned)
        return area_use_t::writes_line_starts;
    if (f == writer || f == writer_cross_access || f == reader_dependent_write || f == writer_atomic_increment ||
        f == writer_cas_increment)
        return area_use_t::writes_bytes;
    return area_use_t::reads;
}

// Parity turns finish only if every line they use gets as many updates from threads on even
// cores as from threads on odd cores, nothing else writes its first byte, and no lock hook holds
// a sweep while another thread's turn is due. Any other run waits forever: refuse it now.
void check_parity_turns(const std::vector<planned_task_t>& plan)
{
    if (data_size == 0 || repeats <= 0)
        return;  // no turn is ever taken
    if (area_use(reader_function) != area_use_t::parity_turns && area_use(writer_function) != area_use_t::parity_turns)
        return;
    const int64_t size = static_cast<int64_t>(data_size);
    auto use_of = [](const planned_task_t& t) { return area_use(t.reader ? reader_function : writer_function); };
    auto first_line = [](int64_t offset) { return offset >> 6; };
    auto last_line = [&](int64_t offset) { return (offset + size - 1) >> 6; };

    bool any_parity = false;
    for (const planned_task_t& t : plan)
        any_parity = any_parity || use_of(t) == area_use_t::parity_turns;
    if (!any_parity)
        return;
    if (synchronize == lock || synchronize == spin)
        error_exit(-1, "the parity kernels wait for each other inside a sweep, which the lock and spin hooks "
                       "hold for one thread at a time: the run would never finish");

    for (const planned_task_t& t : plan) {
        if (use_of(t) != area_use_t::parity_turns)
            continue;
        for (const planned_task_t& other : plan) {
            area_use_t use = use_of(other);
            if (use != area_use_t::writes_bytes && use != area_use_t::writes_line_starts)
                continue;
            // Lines whose first byte the other kernel writes.
            int64_t from = use == area_use_t::writes_bytes ? (other.offset + 63) >> 6 : first_line(other.offset);
            int64_t to = last_line(other.offset);
            if (from <= to && from <= last_line(t.offset) && first_line(t.offset) <= to) {
                char msg[256];
                snprintf(msg, sizeof(msg),
                         "the %s kernel writes the cache lines that the parity kernels take turns on: "
                         "the run would never finish",
                         get_function_str(other.reader ? reader_function : writer_function));
                error_exit(-1, msg);
            }
        }
    }

    // Updates per sweep of one line from even and from odd cores: one per byte of a block in it.
    // Even cores take the first turn, so over all sweeps the two counts must be equal, or the
    // even one a single update ahead when there is only one sweep.
    auto check_line = [&](int64_t line) {
        int64_t even = 0, odd = 0;
        for (const planned_task_t& t : plan) {
            if (use_of(t) != area_use_t::parity_turns)
                continue;
            int64_t lo = std::max(t.offset, line * 64), hi = std::min(t.offset + size, line * 64 + 64);
            if (lo < hi)
                ((t.core & 1) ? odd : even) += hi - lo;
        }
        if (even != odd && !(repeats == 1 && even == odd + 1)) {
            char msg[256];
            snprintf(msg, sizeof(msg),
                     "the cache line at byte %" PRId64 " would get %" PRId64 " updates per sweep from cores of "
                     "even number and %" PRId64 " from cores of odd number: the parity turns would never finish",
                     line * 64, even, odd);
            error_exit(-1, msg);
        }
    };
    // A block's first and last lines may be shared with neighbouring blocks; any line between
    // them belongs to blocks at the same offset only, so one of them stands for all.
    bool spans_lines = false;
    for (const planned_task_t& t : plan) {
        if (use_of(t) != area_use_t::parity_turns)
            continue;
        check_line(first_line(t.offset));
        check_line(last_line(t.offset));
        if (last_line(t.offset) - first_line(t.offset) >= 2)
            check_line(first_line(t.offset) + 1);
        spans_lines = spans_lines || last_line(t.offset) > first_line(t.offset);
    }

    // Two threads of one parity on one line are interchangeable to the turns: over several sweeps
    // and lines one of them can run whole sweeps ahead and use up the turns that a slower one of
    // its group needs, until each group waits on a line that only the other group could move.
    // With one thread of each parity per line the two go in lockstep and always finish; so do a
    // single sweep, and blocks that never leave one line.
    if (repeats < 2 || !spans_lines)
        return;
    for (size_t a = 0; a < plan.size(); ++a) {
        for (size_t b = a + 1; b < plan.size(); ++b) {
            const planned_task_t &t = plan[a], &u = plan[b];
            if (use_of(t) != area_use_t::parity_turns || use_of(u) != area_use_t::parity_turns ||
                (t.core & 1) != (u.core & 1))
                continue;
            int64_t shared = std::max(first_line(t.offset), first_line(u.offset));
            if (shared <= std::min(last_line(t.offset), last_line(u.offset))) {
                char msg[320];
                snprintf(msg, sizeof(msg),
                         "cores %d and %d, both of %s number, would take turns on the cache line at byte %" PRId64
                         ": over several sweeps one can fall behind the other and the turns can deadlock "
                         "(one core of each parity per line, -X 1, or a block within one line can finish)",
                         t.core, u.core, (t.core & 1) ? "odd" : "even", shared * 64);
                error_exit(-1, msg);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The run

// Counts and sizes that no run can have: refused before anything is allocated.
static void check_counts()
{
    if (readers_size < 0)
        error_exit(-1, "the number of readers (-r) must not be negative");
    if (writers_size < 0)
        error_exit(-1, "the number of writers (-w) must not be negative");
}

// Two tasks on one core would measure nothing sound, and the second result would have no slot of
// its own. The run's placement is known before any thread starts, so refuse it then.
static void check_distinct_cores(const std::vector<planned_task_t>& plan)
{
    for (size_t a = 0; a < plan.size(); ++a) {
        for (size_t b = a + 1; b < plan.size(); ++b) {
            if (plan[a].core == plan[b].core) {
                char msg[128];
                snprintf(msg, sizeof(msg), "two tasks would run on core %d", plan[a].core);
                error_exit(-1, msg);
            }
        }
    }
}

static void file_result(measuring_result_t** results, measuring_result_t* result)
{
    int32_t core = result->task->core;
    if (core < 0 || core >= pinmap.max_cores) {
        char msg[128];
        snprintf(msg, sizeof(msg), "a task ran on core %d, which has no place in the result table", core);
        error_exit(-1, msg);
    }
    if (results[core] != nullptr)
        error_exit(-1, "two results for one core");
    results[core] = result;
}

// Writes every page of the area once. Fresh zero-filled memory maps every page to one shared zero
// page and takes its page faults at the first touch; both would land in the first timed sweep.
static void touch_pages(data_t* area, size_t bytes)
{
    long page = sysconf(_SC_PAGESIZE);
    size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    volatile data_t* v = area;
    for (size_t at = 0; at < bytes; at += step)
        v[at] = 0;
    if (bytes > 0)
        v[bytes - 1] = 0;
}

// The shared area of `area_bytes`, zero-filled: it starts on the first 64-byte boundary above its
// allocation, and the allocation fills out the area's last line, so that no other allocation
// shares a line with it. Ends the process when the area cannot be had.
data_t* allocate_area(size_t area_bytes)
{
    size_t allocation;
    if (__builtin_add_overflow(area_bytes, size_t{64 + 63}, &allocation))
        error_exit(-1, "the data area is too large: its size does not fit in 64 bits");
    allocation &= ~size_t{63};
    // Every page of the area is written before the run, so an area beyond the machine's memory
    // would not fail here but get the process killed later: refuse it now. Sizes beyond the signed
    // range cannot be allocated at all; calloc is not even asked.
    const uint64_t memory = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (allocation > static_cast<size_t>(PTRDIFF_MAX) || allocation > memory) {
        char msg[192];
        snprintf(msg, sizeof(msg), "cannot allocate the data area: %zu bytes exceed the machine's memory of %" PRIu64 " bytes",
                 allocation, memory);
        error_exit(-1, msg);
    }
    void* allocated = calloc(allocation, 1);
    if (allocated == nullptr)
        error_exit(-1, "cannot allocate the data area");
    return reinterpret_cast<data_t*>((reinterpret_cast<uintptr_t>(allocated) + 64) & ~uintptr_t{63});
}

int main(int argc, char** argv)
{
    read_args(argc, argv);
    check_hook();
    check_options();
    check_counts();

    int32_t data_multiplier = 1;
    if (disjunct_data)
        data_multiplier = readers_size > writers_size ? readers_size : writers_size;

    size_t area_bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(data_multiplier), data_size, &area_bytes))
        error_exit(-1, "the data area is too large: its size does not fit in 64 bits");
    data_t* data = allocate_area(area_bytes);

    int32_t threads_total = static_cast<int32_t>(int64_t{readers_size} + writers_size);
    int32_t threads_initialized = 0;
    size_t operations = data_size * static_cast<size_t>(static_cast<int64_t>(repeats));

    if (reader_writer_pairs)
        reader_writer_pairs = readers_size < writers_size ? readers_size : writers_size;

    place_mutex();
    init_pinmap();

    const int64_t threads_wanted = int64_t{readers_size} + writers_size;
    if (threads_wanted > pinmap.max_cores)
        error_exit(-1, "requested amount of threads exceeds amount of cores");
    if (int64_t{core_gap} + threads_wanted > pinmap.max_cores)
        error_exit(-1, "requested gap between readers and writers not possible");
    const std::vector<planned_task_t> plan = plan_tasks();
    check_distinct_cores(plan);
    check_parity_turns(plan);

    print_settings();
    touch_pages(data, area_bytes);

    pthread_barrier_t& barrier = barrier_room.barrier;
    int ret = pthread_barrier_init(&barrier, nullptr, static_cast<unsigned>(threads_total));
    if (ret != 0)
        error_exit(ret, "pthread_barrier_init");

    // One handle per worker; one spare, so that a run of one thread never asks calloc for 0 bytes.
    pthread_t* threads = static_cast<pthread_t*>(calloc(static_cast<size_t>(threads_total), sizeof(pthread_t)));
    measuring_result_t** results =
        static_cast<measuring_result_t**>(calloc(static_cast<size_t>(pinmap.max_cores), sizeof(measuring_result_t*)));
    task_t* main_task = static_cast<task_t*>(line_calloc(sizeof(task_t)));
    if (threads == nullptr || results == nullptr || main_task == nullptr)
        error_exit(-1, "cannot allocate the thread and result tables");

    if (readers_size != 0) {
        main_task->function = reader_function;
        main_task->parameters = create_reader_params(data, &barrier, repeats, data_size);
        main_task->core = next_reader_core();
    } else {
        main_task->function = writer_function;
        main_task->parameters = create_writer_params(data, &barrier, repeats, data_size);
        main_task->core = next_writer_core();
    }

    for_each_launch([&](bool is_reader) {
        parameters_t* params = is_reader ? create_reader_params(data, &barrier, repeats, data_size)
                                         : create_writer_params(data, &barrier, repeats, data_size);
        int32_t core = is_reader ? next_reader_core() : next_writer_core();
        start_thread(&threads[threads_initialized], core, is_reader ? reader_function : writer_function, params);
        ++threads_initialized;
    });

    mtime_t start = mtime();
    measuring_result_t* result = static_cast<measuring_result_t*>(task_exec(main_task));
    file_result(results, result);
    for (int32_t t = 0; t < threads_total - 1; ++t) {
        void* returned = nullptr;
        pthread_join(threads[t], &returned);
        file_result(results, static_cast<measuring_result_t*>(returned));
    }
    mtime_t stop = mtime();

    mtime_t total_time = 0;
    fprintf(stderr, "core    | task   | duration | begin   | end       \n");
    for (int32_t core = 0; core < pinmap.max_cores; ++core) {
        result = results[core];
        if (result == nullptr)
            continue;
        const char* task = "unknown";
        if (result->task->function == reader_function)
            task = "reader";
        else if (result->task->function == writer_function)
            task = "writer";
        mtime_t duration = result->end - result->begin;
        printf("%02d          %s  %03.3f %9ld %9ld\n", result->task->core, task,
               static_cast<double>(duration) / static_cast<double>(operations),
               static_cast<long>(result->begin - start), static_cast<long>(result->end - start));
        total_time += duration;
        --threads_initialized;
    }
    if (threads_initialized != -1)
        error_exit(-1, "missing results of some threads");

    fflush(stdout);
    fprintf(stderr, "total: %ld\n", static_cast<long>(total_time));
    fprintf(stderr, "avg:   %ld\n", static_cast<long>(total_time / static_cast<uint64_t>(int64_t{threads_total})));
    fprintf(stderr, "\nTime = %ld\n", static_cast<long>(stop - start));
    return 0;
}
