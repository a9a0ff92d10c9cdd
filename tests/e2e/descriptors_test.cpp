// Both binaries started with fds 0, 1 or 2 closed, as `<&- >&- 2>&-` leave
// them: the program takes them onto /dev/null before it opens anything, so
// that nothing it opens later (the terminal, the stream, a pipe of its own)
// becomes standard input, output or error, and a message meant for one of
// those never lands in what it opened. --help and --version still fail
// when their output cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pty_terminal.hpp"
#include "support.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;

std::string how_it_ended(const PtyTerminal& t) {
    if (!t.exited) return "running";
    if (WIFEXITED(t.wait_status)) return "exit " + std::to_string(WEXITSTATUS(t.wait_status));
    if (WIFSIGNALED(t.wait_status))
        return "killed by signal " + std::to_string(WTERMSIG(t.wait_status));
    return "wait status " + std::to_string(t.wait_status);
}

// Where the process's fds 0, 1 and 2 lead, one a line ("closed" for none).
std::string standard_fds_of(pid_t pid) {
    std::string targets;
    for (int fd = 0; fd < 3; ++fd) {
        const std::string target = fd_target(pid, fd);
        targets += std::to_string(fd) + ": " + (target.empty() ? "closed" : target) + "\n";
    }
    return targets;
}

const char ALL_ON_DEV_NULL[] = "0: /dev/null\n1: /dev/null\n2: /dev/null\n";

struct Descriptors : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    PtyTerminal t;

    void TearDown() override { pty_stop(t); }

    bool speed_shown(const char* field) {
        return row_text(t, 2) == std::string("Скорость работы: ") + field + " тактов в секунду";
    }
};

TEST_P(Descriptors, WithFdsZeroToTwoClosedTheScreenStillWorksAndTheyLeadToDevNull) {
    PtyOptions options;
    for (int& fd : options.standard_fds) fd = CLOSED_FD;
    ASSERT_TRUE(pty_start(t, binary, {}, options));
    ASSERT_TRUE(wait_for(
        t, [&] { return speed_shown(" 1.0"); }, DEADLINE_MS))
        << how_it_ended(t) << "\n"
        << screen_dump(t);
    EXPECT_EQ(standard_fds_of(t.pid), ALL_ON_DEV_NULL);
    send_bytes(t, "+");
    ASSERT_TRUE(wait_for(
        t, [&] { return speed_shown(" 1.1"); }, DEADLINE_MS))
        << screen_dump(t);
    send_key(t, VTERM_KEY_ESCAPE);
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
    EXPECT_EQ(how_it_ended(t), "exit 0");
    EXPECT_EQ(settings_changed_since_start(t), "");
}

// Runs `words` with fd 1 closed and no terminal at all; the exit code.
int exit_code_with_standard_output_closed(const std::vector<std::string>& words) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(Descriptors, HelpAndVersionWithStandardOutputClosedExitWithOne) {
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(exit_code_with_standard_output_closed({binary, option}), 1);
    }
}

// The run-time error message goes to standard output: with fd 1 closed, to
// /dev/null, never into the stream the program opened.
TEST(RunTimeErrorWithStandardOutputClosed, TheMessageNeverReachesTheStream) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/pulses.txt";
    PtyTerminal t;
    PtyOptions options;
    options.standard_fds[1] = CLOSED_FD;
    ASSERT_TRUE(pty_start(t, WAYS_OUT_PROBE_PATH, {"--pulses=" + path}, options));
    ASSERT_TRUE(wait_for(
        t, [&] { return row_text(t, 1) == "ready"; }, DEADLINE_MS))
        << how_it_ended(t) << "\n"
        << screen_dump(t);
    EXPECT_EQ(standard_fds_of(t.pid), "0: " + std::string(ptsname(t.master)) +
                                          "\n1: /dev/null\n2: " + ptsname(t.master) + "\n");
    send_bytes(t, "x");
    ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << screen_dump(t);
    EXPECT_EQ(how_it_ended(t), "exit 215");
    EXPECT_EQ(read_file(path), "1 0.000000\n");
    EXPECT_EQ(settings_changed_since_start(t), "");
    pty_stop(t);
}

INSTANTIATE_TEST_SUITE_P(Binaries, Descriptors, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace
