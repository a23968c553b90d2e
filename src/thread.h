// Tasks and the pinned-thread runtime.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#include "measure.h"

// A task's function and every kernel: takes its task_t, returns its measuring_result_t.
using function_t = void* (*)(void*);

struct task_t {
    function_t function;
    void* parameters;
    int32_t core;
};

struct measuring_result_t {
    mtime_t begin;
    mtime_t end;
    task_t* task;
};

// The calling thread's kernel thread id, through the raw system call.
// (The C library declares its own gettid; this one is named apart from it.)
pid_t sys_gettid();

// Entry of every pinned thread: pins the caller to task->core, yields once, runs the task.
void* task_exec(void* task);

// Starts a joinable thread that runs `function` through task_exec on `core`; always returns 0.
int32_t start_thread(pthread_t* t, int32_t core, function_t function, void* parameters);
