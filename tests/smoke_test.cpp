/*
 * Skips when fewer than three cores are online; otherwise an argument-free run must exit with
 * status 0 and print three lines.
 */
#include <gtest/gtest.h>

#include "run_program.h"

TEST(smoke, default_run_completes)
{
    if (online_cores() < 3)
        GTEST_SKIP() << "the default run needs 3 online cores, this machine has " << online_cores();
    run_result_t r = run_zarnith({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split_lines(r.out).size(), 3u) << r.out;
}
