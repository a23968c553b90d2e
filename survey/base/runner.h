// What every study shares while it measures: the stop request from Ctrl-C, SIGTERM or SIGHUP, and the
// progress line on standard error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace survey {

// Installs handlers for SIGINT, SIGTERM and SIGHUP that only ask the study to stop: the pairs study
// finishes its current sample, an instrument run in flight is killed and recorded as stopped, and
// the study returns what it has, marked incomplete.
void install_stop_handlers();

// A reader of standard output that goes away makes writes fail with EPIPE instead of ending the
// survey: its files are still written. Children get the default back (process.h).
void ignore_broken_pipes();

// A file over the size limit (ulimit -f) fails its write with EFBIG, reported like any other
// failed write, instead of killing the process with SIGXFSZ mid-file.
void ignore_file_size_limit();

// True once a stop was asked for.
bool stop_requested();

enum class written_t { whole, stopped, failed };

// Writes `text` to `fd` in pieces it can take without blocking, looking for a stop between them,
// so that a reader that stalls (a pipe nobody reads) never holds off a stop. `failed` leaves the
// cause in errno (EPIPE: the reader is gone).
written_t write_unless_stopped(int fd, const std::string& text);

// Runs `work` on a thread of its own while this one waits for it or for a stop request, so that
// a long computation (an import's inference, reading a large result) never delays a stop. True
// when it finished (an exception it threw is thrown here); false when a stop came first: the work
// is left running, and must own everything it uses (capture by value).
bool finished_unless_stopped(std::function<void()> work);

// The value `work` returns, or nothing when a stop came first (finished_unless_stopped).
template <typename T>
std::optional<T> unless_stopped(std::function<T()> work)
{
    auto result = std::make_shared<std::optional<T>>();
    if (!finished_unless_stopped([result, work] { *result = work(); }))
        return std::nullopt;
    return std::move(*result);
}

// True once some work was left running by a stop: the process must then end with _exit, since
// the library's teardown at exit could pull things from under it.
bool work_abandoned();

// For tests: asks for a stop or clears the request.
void request_stop();
void clear_stop();

// A progress line, shown on standard error only when it is a terminal and not quiet.
struct progress_t {
    std::string what;  // "pairs", "contention", ...
    long total = 0;    // steps of the whole study
    long done = 0;
    bool shown = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// A progress line for `total` steps; shown when standard error is a terminal and not `quiet`.
progress_t start_progress(const std::string& what, long total, bool quiet);

// One more step done: rewrites the line with steps done and the estimated time left.
void progress_step(progress_t& p);

// Clears the line.
void progress_end(progress_t& p);

// Before a long run: prints the estimate on standard error when it exceeds a minute (unless quiet).
void announce_estimate(const std::string& what, double seconds, bool quiet);

}  // namespace survey
