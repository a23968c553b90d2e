// With standard output and standard error on one pipe, what the program wrote to standard output
// before a fatal message (the usage text) comes before that message.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs the program with both streams on one pipe and returns what came through it, in order.
std::string run_on_one_pipe(std::vector<std::string> args)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(ZARNITH_BINARY)};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(ZARNITH_BINARY, argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

}  // namespace

TEST(one_pipe, the_usage_text_comes_before_the_fatal_message)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-q"}, {"-r", "1", "-y"}}) {
        std::string text = run_on_one_pipe(args);
        size_t usage = text.find("Zarnith\n");
        size_t last_usage_line = text.find("  h: prints this help message\n");
        size_t message = text.find("error: -1: unknown argument");
        ASSERT_NE(usage, std::string::npos) << text;
        ASSERT_NE(message, std::string::npos) << text;
        EXPECT_LT(last_usage_line, message) << text;
    }
}
