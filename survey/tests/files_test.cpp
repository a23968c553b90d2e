// Result files are written whole or not at all, and unwritable paths are refused up front; the
// program replaces a file it writes, so that readers of the old one keep it whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "files.h"
#include "run_survey.h"
#include "survey_error.h"
#include "test_files.h"

using namespace survey;

namespace fs = std::filesystem;

struct files_test : ::testing::Test {
    temp_dir_t temp;
    const fs::path& dir = temp.path;
};

TEST_F(files_test, replaces_a_file_whole_and_leaves_no_temporary_behind)
{
    const std::string path = (dir / "r.json").string();
    write_file_atomically(path, "old");
    write_file_atomically(path, "new content");
    EXPECT_EQ(read_file(path), "new content");
    // The iterator leaves out the dot entries, so a count of 1 means that the result is there and
    // no temporary file is beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Results are ordinary files others may read, as a file the shell makes: not the private mode of
// the temporary they are written through.
TEST_F(files_test, a_result_is_readable_by_all_and_writable_by_its_owner)
{
    const std::string path = (dir / "r.json").string();
    write_file_atomically(path, "{}");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(files_test, a_failed_write_keeps_the_old_file)
{
    const std::string path = (dir / "r.json").string();
    write_file_atomically(path, "old");
    fs::create_directory(dir / "sub");
    // Renaming over a non-empty folder fails: the write must fail and leave nothing half-done.
    fs::create_directory(dir / "sub" / "x");
    EXPECT_THROW(write_file_atomically((dir / "sub").string(), "new"), survey_error);
    EXPECT_EQ(read_file(path), "old");
    // The two entries are r.json and sub. The iterator does not descend, so the folder x inside
    // sub is not counted, and a leftover temporary would make it 3.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(files_test, refuses_unwritable_outputs_before_anything_runs)
{
    EXPECT_THROW(check_writable_file((dir / "missing" / "r.json").string()), survey_error);
    EXPECT_THROW(check_writable_file(dir.string()), survey_error);
    EXPECT_THROW(check_writable_file(""), survey_error);
    EXPECT_NO_THROW(check_writable_file((dir / "r.json").string()));
    write_file_atomically((dir / "file").string(), "x");
    // A regular file can be neither a parent of the output folder nor the folder itself.
    EXPECT_THROW(prepare_output_dir((dir / "file").string() + "/x"), survey_error);
    EXPECT_THROW(prepare_output_dir((dir / "file").string()), survey_error);
    EXPECT_NO_THROW(prepare_output_dir((dir / "new" / "deeper").string()));
    EXPECT_TRUE(fs::is_directory(dir / "new" / "deeper"));
    // Root passes permission checks on folders, so the refusal can be tested for ordinary users
    // alone.
    if (geteuid() != 0) {
        chmod(dir.c_str(), 0500);
        EXPECT_THROW(check_writable_file((dir / "r.json").string()), survey_error);
        // Without write permission restored, TearDown could not remove what the folder holds.
        chmod(dir.c_str(), 0700);
    }
}

// ---- Through the program: a file is replaced, never rewritten in place

TEST(atomic_replace, rewriting_in_place_changes_what_a_link_or_open_descriptor_to_the_old_file_reads)
{
    temp_dir_t dir;
    const std::string path = dir / "conditions.json", link_path = dir / "old.json";
    std::string old_content;
    for (int i = 0; i < 20; ++i)
        old_content += "old line " + std::to_string(i) + "\n";
    std::ofstream(path) << old_content;
    ASSERT_EQ(link(path.c_str(), link_path.c_str()), 0);
    const int held = open(path.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);

    const survey_run_t r = run_survey({"conditions", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(nlohmann::json::parse(read_text(path))["cpu_model"].get<std::string>().empty());

    // The old file is untouched, whole, under its other name and through the descriptor.
    EXPECT_EQ(read_text(link_path), old_content);
    std::string through_fd(old_content.size() + 1, '\0');
    const ssize_t n = pread(held, through_fd.data(), through_fd.size(), 0);
    close(held);
    ASSERT_GE(n, 0);
    through_fd.resize(static_cast<size_t>(n));
    EXPECT_EQ(through_fd, old_content);
    struct stat now_at_path {}, at_link {};
    ASSERT_EQ(stat(path.c_str(), &now_at_path), 0);
    ASSERT_EQ(stat(link_path.c_str(), &at_link), 0);
    EXPECT_NE(now_at_path.st_ino, at_link.st_ino) << "the path names a new file";
    EXPECT_EQ(at_link.st_nlink, 1u);
}

// A file size limit below the new content makes the write fail part-way, with EFBIG, at a
// point this test chooses, for root too (a read-only folder would not stop root).
TEST(atomic_replace, rewriting_in_place_loses_the_old_content_when_the_write_fails_part_way)
{
    temp_dir_t dir;
    const std::string path = dir / "conditions.json";
    const std::string old_content = "{\"old\": true}\n";
    std::ofstream(path) << old_content;
    const rlim_t limit = 1024;
    {
        // The new content is larger than the limit, or nothing could fail.
        const survey_run_t whole = run_survey({"conditions", "--json", dir / "whole.json"});
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_GT(fs::file_size(dir / "whole.json"), limit);
        fs::remove(dir / "whole.json");
    }

    run_options_t limited;
    limited.in_child = [limit] {
        signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails instead of killing
        const rlimit l{limit, limit};
        setrlimit(RLIMIT_FSIZE, &l);
    };
    const survey_run_t r = run_survey({"conditions", "--json", path}, limited);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("zarnith-survey: cannot write " + path), std::string::npos) << r.err;
    EXPECT_EQ(read_text(path), old_content);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"conditions.json"}) << "no temporary is left behind";
}

TEST_F(files_test, a_full_file_system_is_found_before_measuring)
{
    NEED_USABLE_CORES(2);
    // A file system of 64 KiB of its own, in a mount namespace where this user may mount one.
    if (system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace can be made here (unshare -rm)";
    temp_dir_t dir;
    fs::create_directories(dir / "full");
    const std::string zarnith = stand_in(dir.path, "zarnith", "echo ran >> '" + (dir / "ran") + "'\n" + plausible_lines);
    stand_in(dir.path, "run", "mount -t tmpfs -o size=64k full '" + (dir / "full") + "' || exit 99\nexec " +
                                  std::string(survey_binary()) + " all --cores " + usable_core_list(2) +
                                  " --repeats 1 --quiet --zarnith " + zarnith + " --out " + (dir / "full/out") +
                                  " >/dev/null 2>'" + (dir / "err") + "'\n");
    const int status = system(("unshare -rm " + (dir / "run")).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 99)
        GTEST_SKIP() << "no file system can be mounted in the namespace";
    EXPECT_EQ(WEXITSTATUS(status), 1) << read_text(dir / "err");
    EXPECT_NE(read_text(dir / "err").find("KiB free in"), std::string::npos) << read_text(dir / "err");
    EXPECT_FALSE(fs::exists(dir / "ran")) << "it measured before finding the file system full";
}
