// Result files are written whole or not at all, and unwritable paths are refused up front.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files.h"
#include "survey_error.h"

using namespace survey;

namespace fs = std::filesystem;

// Each test works in a new folder of its own, so the entry counts below cover just what the test
// itself put there.
struct files_test : ::testing::Test {
    fs::path dir;
    void SetUp() override
    {
        // mkdtemp replaces the X's in place and needs a writable array.
        char pattern[] = "/tmp/survey-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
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
