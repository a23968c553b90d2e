#include "runner.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace survey {

// Read by measuring threads while a handler or another thread sets it: a lock-free atomic is safe
// in a signal handler and free of data races between threads.
static std::atomic<int> stop_flag{0};
static_assert(std::atomic<int>::is_always_lock_free);

static void on_stop_signal(int)
{
    stop_flag = 1;
}

void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait for a child or a pipe returns early, so the stop is seen at once.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal is a stop too: the results so far are written, the child is ended.
    sigaction(SIGHUP, &action, nullptr);
}

void ignore_broken_pipes()
{
    signal(SIGPIPE, SIG_IGN);
}

void ignore_file_size_limit()
{
    signal(SIGXFSZ, SIG_IGN);
}

bool stop_requested()
{
    return stop_flag != 0;
}

written_t write_unless_stopped(int fd, const std::string& text)
{
    // A pipe that polls writable takes PIPE_BUF bytes without blocking; anything else takes it all.
    struct stat st {};
    const bool pipe_like = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    size_t done = 0;
    while (done < text.size()) {
        if (stop_requested())
            return written_t::stopped;
        pollfd p{fd, POLLOUT, 0};
        // A signal handler cannot wake the poll of another thread: the flag is looked at every 20 ms.
        const int ready = poll(&p, 1, 20);
        if (ready < 0 && errno != EINTR)
            return written_t::failed;
        if (ready <= 0)
            continue;
        const size_t piece = pipe_like ? std::min<size_t>(PIPE_BUF, text.size() - done) : text.size() - done;
        const ssize_t n = write(fd, text.data() + done, piece);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return written_t::failed;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    return written_t::whole;
}

void request_stop()
{
    stop_flag = 1;
}

void clear_stop()
{
    stop_flag = 0;
}

static std::atomic<bool> abandoned{false};

namespace {

// Shared by the waiting thread and the worker, which may outlive the wait.
struct pending_work_t {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
};

}  // namespace

bool finished_unless_stopped(std::function<void()> work)
{
    auto state = std::make_shared<pending_work_t>();
    std::thread worker([state, work = std::move(work)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard<std::mutex> hold(state->lock);
        state->error = error;
        state->done = true;
        state->finished.notify_all();
    });
    std::unique_lock<std::mutex> hold(state->lock);
    // A signal handler cannot wake a condition variable: the flag is looked at every 20 ms.
    while (!state->done && !stop_requested())
        state->finished.wait_for(hold, std::chrono::milliseconds(20));
    if (!state->done) {
        abandoned = true;
        worker.detach();
        return false;
    }
    hold.unlock();
    worker.join();
    if (state->error)
        std::rethrow_exception(state->error);
    return true;
}

bool work_abandoned()
{
    return abandoned;
}

progress_t start_progress(const std::string& what, long total, bool quiet)
{
    progress_t p;
    p.what = what;
    p.total = total;
    p.shown = !quiet && isatty(STDERR_FILENO);
    return p;
}

static double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void progress_step(progress_t& p)
{
    ++p.done;
    if (!p.shown)
        return;
    double elapsed = seconds_since(p.started);
    double left = p.done > 0 ? elapsed / static_cast<double>(p.done) * static_cast<double>(p.total - p.done) : 0;
    fprintf(stderr, "\r\033[K%s: %ld of %ld done, about %.0f s left", p.what.c_str(), p.done, p.total, left);
    fflush(stderr);
}

void progress_end(progress_t& p)
{
    if (p.shown) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
    }
}

void announce_estimate(const std::string& what, double seconds, bool quiet)
{
    if (quiet || seconds <= 60)
        return;
    const long minutes = std::lround(seconds / 60);
    fprintf(stderr, "%s: this will take about %ld minute%s\n", what.c_str(), minutes, minutes == 1 ? "" : "s");
}

}  // namespace survey
