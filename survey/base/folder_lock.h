// One survey at a time writing into an output folder: two `all` runs into one folder would mix
// their files. The lock is an flock on DIR/.zarnith-survey.lock, so it is freed whenever the
// survey ends, killed or not.
#pragma once

#include <string>

namespace survey {

// Holds the lock while it lives; moving hands it on. Releasing removes the lock file.
struct folder_lock_t {
    int fd = -1;
    std::string path;

    folder_lock_t() = default;
    folder_lock_t(folder_lock_t&& other) noexcept;
    folder_lock_t& operator=(folder_lock_t&& other) noexcept;
    folder_lock_t(const folder_lock_t&) = delete;
    folder_lock_t& operator=(const folder_lock_t&) = delete;
    ~folder_lock_t();
};

// Takes the lock of `dir` (which must exist) without waiting. Throws survey_error "DIR is being
// written by another survey (process N); wait for it or choose another folder" if another holds
// it, or naming the folder if no lock file can be made there. The descriptor is closed on exec,
// so children never hold the lock.
folder_lock_t lock_output_folder(const std::string& dir);

// Throws the same survey_error as lock_output_folder if another survey holds the lock of `dir`:
// a file written into a folder that a survey is filling would be replaced by it, or mixed in.
void check_folder_unlocked(const std::string& dir);

}  // namespace survey
