// What the tests reach inside the main module besides the shared headers: its settings, kernels,
// hooks and run helpers, declared as the module defines them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "error.h"
#include "globals.h"
#include "measure.h"
#include "pinmap.h"
#include "thread.h"

// Field order and types must match the module's own definition exactly: the compiler cannot
// compare the two, and a difference would make one side read fields at wrong offsets.
struct parameters_t {
    data_t* data;
    size_t size;
    int64_t value;
    int repeat;
    // Held by pointer because threads must wait on the initialised barrier itself; POSIX leaves
    // waiting on a copy undefined.
    pthread_barrier_t* barrier;
};

struct fmap_e_t {
    const char* nm;
    function_t fc;
};

struct planned_task_t {
    bool reader;
    int32_t core;
    int64_t offset;
};

// These settings are process-wide, so a value one test changes stays in force for later tests in
// the same process until it is put back.
extern int32_t dependent_write_atomic;
extern int32_t dependent_write_cas;
extern int32_t aligned_access_only;
extern int32_t cas_condition;
extern int32_t conditional_cas;
extern int32_t cross_access;
extern function_t reader_function;
extern function_t writer_function;

// The reference is part of the declared type; a plain object here would mismatch the definition,
// which the linker need not report.
extern data_t& global_value;
extern int64_t& shared_counter_lock;
extern int32_t& mutex_holder;
extern pthread_mutex_t* mutex;

parameters_t* create_reader_params(data_t* data, pthread_barrier_t* barrier, int32_t repeats, size_t data_size);
parameters_t* create_writer_params(data_t* data, pthread_barrier_t* barrier, int32_t repeats, size_t data_size);

// These share the start-routine signature pthread_create takes, so the compiler cannot check what
// the void* argument points to.
void* reader(void*);
void* writer(void*);
void* reader_cross_access(void*);
void* writer_cross_access(void*);
void* writer_global_data(void*);
void* reader_dependent_write(void*);
void* writer_atomic_increment(void*);
void* writer_atomic_increment_aligned(void*);
void* writer_cas_increment(void*);
void* writer_cas_increment_aligned(void*);
void* writer_conditional_cas(void*);
void* writer_cas_condition(void*);

void nop(int32_t);
void lock(int32_t);
void spin(int32_t);
void counter(int32_t);
void barrier(int32_t);
sync_func_t decode_sync_func(const char* name);
void place_mutex();

function_t get_function(const char* name);
const char* get_function_str(function_t f);
void check_options();
std::vector<planned_task_t> plan_tasks();

// Records on cache lines of their own, and the shared area.
void* line_calloc(size_t bytes);
data_t* allocate_area(size_t area_bytes);
