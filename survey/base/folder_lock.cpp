#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "json_input.h"
#include "survey_error.h"

namespace survey {

folder_lock_t::folder_lock_t(folder_lock_t&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path))
{
}

folder_lock_t& folder_lock_t::operator=(folder_lock_t&& other) noexcept
{
    if (this != &other) {
        folder_lock_t old(std::move(*this));
        fd = std::exchange(other.fd, -1);
        path = std::move(other.path);
    }
    return *this;
}

// The file goes while the lock is still held: one that waits on it afterwards finds it gone from
// the folder and makes a fresh one (see lock_output_folder).
folder_lock_t::~folder_lock_t()
{
    if (fd < 0)
        return;
    unlink(path.c_str());
    close(fd);
}

namespace {

std::string holder_of(int fd)
{
    char buf[32] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
        pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos && !pid.empty() ? " (process " + pid + ")" : "";
}

// The open file is still the one the folder names: a holder that was releasing it may have removed
// it between our open and our lock.
bool still_named(int fd, const std::string& path)
{
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

static std::string lock_path(const std::string& dir)
{
    return dir + "/.zarnith-survey.lock";
}

[[noreturn]] static void refuse_held(const std::string& dir, int fd)
{
    const std::string holder = holder_of(fd);
    close(fd);
    throw survey_error(printable(dir) + " is being written by another survey" + holder +
                       "; wait for it or choose another folder");
}

void check_folder_unlocked(const std::string& dir)
{
    const int fd = open(lock_path(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    // A shared lock is refused only while a survey holds its exclusive one.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        refuse_held(dir, fd);
    close(fd);
}

folder_lock_t lock_output_folder(const std::string& dir)
{
    const std::string path = lock_path(dir);
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            throw survey_error("cannot lock folder " + printable(dir) + ": " + strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            if (e == EWOULDBLOCK)
                refuse_held(dir, fd);
            close(fd);
            throw survey_error("cannot lock folder " + printable(dir) + ": " + strerror(e));
        }
        if (!still_named(fd, path)) {
            close(fd);
            continue;
        }
        folder_lock_t lock;
        lock.fd = fd;
        lock.path = path;
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
            throw survey_error("cannot lock folder " + printable(dir) + ": " + strerror(errno));
        return lock;
    }
}

}  // namespace survey
