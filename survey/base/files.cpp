#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "folder_lock.h"
#include "survey_error.h"

namespace survey {

namespace fs = std::filesystem;

static std::string folder_of(const std::string& path)
{
    fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

static void fail(const std::string& path, const std::string& what)
{
    throw survey_error("cannot write " + path + ": " + what);
}

void write_file_atomically(const std::string& path, const std::string& content)
{
    std::string temporary = folder_of(path) + "/." + fs::path(path).filename().string() + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        fail(path, strerror(errno));
    const char* at = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = errno;
            close(fd);
            unlink(temporary.c_str());
            fail(path, strerror(e));
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    // mkstemp makes the file private; results are ordinary files.
    fchmod(fd, 0644);
    if (fsync(fd) != 0 || close(fd) != 0) {
        int e = errno;
        unlink(temporary.c_str());
        fail(path, strerror(e));
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(temporary.c_str());
        fail(path, strerror(e));
    }
}

// Creates and removes a file in `folder`: the only sure test that a file can be made there
// (permission bits say nothing for root, or on file systems such as /proc).
static bool can_create_in(const std::string& folder)
{
    std::string probe = folder + "/.zarnith-survey-probe-XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

// A full file system is found before measuring, not by the first write after it. The figure is
// generous for every file a survey writes but its plots (a result of 4096 cores is larger).
static void check_free_space(const std::string& path, const std::string& folder)
{
    constexpr unsigned long long needed = 1ull << 20;
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0)
        return;
    // Root may write into the blocks kept back from others.
    const unsigned long long free =
        static_cast<unsigned long long>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
    if (free < needed)
        fail(path, "only " + std::to_string(free >> 10) + " KiB free in " + folder + "; the results need about 1 MiB");
    if (fs.f_favail == 0 && fs.f_files > 0)
        fail(path, "no file can be made in " + folder + " (no free inodes)");
}

void check_writable_file(const std::string& path)
{
    if (path.empty())
        fail(path, "empty path");
    std::error_code ec;
    if (fs::is_directory(path, ec))
        fail(path, "it is a folder");
    if (fs::exists(path, ec) && !fs::is_regular_file(path, ec))
        fail(path, "it is not a regular file");
    std::string folder = folder_of(path);
    if (!fs::is_directory(folder, ec))
        fail(path, "no folder " + folder);
    if (!can_create_in(folder))
        fail(path, "no file can be made in " + folder + " (" + strerror(errno) + ")");
    check_folder_unlocked(folder);
    check_free_space(path, folder);
}

void prepare_output_dir(const std::string& dir)
{
    if (dir.empty())
        fail(dir, "empty folder name");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw survey_error("cannot create folder " + dir + ": " + ec.message());
    if (!fs::is_directory(dir, ec))
        throw survey_error("cannot write to " + dir + ": it is not a folder");
    if (!can_create_in(dir))
        throw survey_error("cannot write to folder " + dir + ": " + strerror(errno));
    check_free_space(dir, dir);
}

std::string read_file(const std::string& path)
{
    std::error_code ec;
    if (fs::is_directory(path, ec))
        throw survey_error("cannot read " + path + ": it is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw survey_error("cannot read " + path + ": " + strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace survey
