// Both binaries on terminals of every size: the terminal is a window onto the
// PC's 80x25 screen, showing its top-left part, and the shell's prompt comes
// back on a fresh line below what was shown. Besides: keys that arrive in one
// long read, a start without a terminal, and the cap on the argument count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pty_terminal.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;

const std::string COUNT_LABEL = "Такт: ";

std::string speed_row(const std::string& field) {
    return "Скорость работы: " + field + " тактов в секунду";
}

// Pumps the terminal for `ms` milliseconds.
void pump_for(PtyTerminal& t, int ms) {
    const int64_t end = monotonic_ns() + int64_t{ms} * 1000000;
    while (monotonic_ns() < end) pty_pump(t, 5);
}

// True once the process has stopped (state T in /proc/PID/stat).
bool stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t after_name = line.rfind(')');
    return after_name != std::string::npos && line.compare(after_name, 4, ") T ") == 0;
}

struct Binary : ::testing::TestWithParam<const char*> {
    PtyTerminal t;

    void TearDown() override { pty_stop(t); }

    bool status_shown(const std::string& speed_field) {
        return row_text(t, 1).compare(0, COUNT_LABEL.size(), COUNT_LABEL) == 0 &&
               row_text(t, 2) == speed_row(speed_field) && cursor_column(t) == 1 &&
               cursor_row(t) == 3;
    }

    void wait_for_status(const std::string& speed_field) {
        ASSERT_TRUE(wait_for(
            t, [&] { return status_shown(speed_field); }, DEADLINE_MS))
            << "expected the status with speed field \"" << speed_field << "\"; screen:\n"
            << screen_dump(t);
    }
};

TEST_P(Binary, KeysOwedByAnExpiredSequenceAndAFullReadAllArrive) {
    ASSERT_TRUE(pty_start(t, GetParam(), {}));
    wait_for_status(" 1.0");
    // ESC O is Alt+O (0, 24) once its 100 ms are up. The program reads it and
    // waits for those 100 ms; stopped meanwhile, it finds them over when it
    // goes on, with the NULs (0, 3 each) and the "+" waiting behind.
    send_bytes(t, "\x1bO");
    pump_for(t, 20);
    kill(t.pid, SIGSTOP);
    ASSERT_TRUE(wait_for(
        t, [&] { return stopped(t.pid); }, DEADLINE_MS));
    send_bytes(t, std::string(127, '\0') + "+");
    pump_for(t, 150);
    kill(t.pid, SIGCONT);
    wait_for_status(" 1.1");
}

// Runs the binary without a controlling terminal (a new session, standard
// input from /dev/null) and gives what it wrote to standard error.
std::string run_without_terminal(const char* program, int* wait_status) {
    int error_pipe[2];
    if (pipe(error_pipe) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(error_pipe[1], STDERR_FILENO);
        close(error_pipe[0]);
        close(error_pipe[1]);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(error_pipe[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(error_pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    close(error_pipe[0]);
    waitpid(pid, wait_status, 0);
    return text;
}

TEST_P(Binary, WithoutATerminalSaysSoUnderItsOwnNameAndEndsWithOne) {
    const std::string path = GetParam();
    const std::string name = path.substr(path.find_last_of('/') + 1);
    int wait_status = 0;
    EXPECT_EQ(run_without_terminal(GetParam(), &wait_status),
              name + ": needs a terminal to run on\n");
    ASSERT_TRUE(WIFEXITED(wait_status)) << "wait status " << wait_status;
    EXPECT_EQ(WEXITSTATUS(wait_status), 1);
}

TEST_P(Binary, ArgumentsPastThe32767thAreNotScanned) {
    // "/?" as argument 32767 is still seen; as argument 32768 it is not, and
    // the status comes at once instead of the help page, which would wait for a key.
    struct Case {
        int xs_before;
        bool help;
    };
    for (const Case c : {Case{32766, true}, Case{32767, false}}) {
        SCOPED_TRACE(std::to_string(c.xs_before) + " arguments before \"/?\"");
        t = PtyTerminal{};
        std::vector<std::string> arguments(size_t(c.xs_before), "x");
        arguments.push_back("/?");
        ASSERT_TRUE(pty_start(t, GetParam(), arguments));
        if (c.help) {
            ASSERT_TRUE(wait_for(
                t, [&] { return row_text(t, 1) == "Справка."; }, DEADLINE_MS))
                << screen_dump(t);
            send_bytes(t, " ");
        }
        wait_for_status(" 1.0");
        pty_stop(t);
    }
}

std::string binary_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string path = info.param;
    return path.substr(path.find_last_of('/') + 1);
}

INSTANTIATE_TEST_SUITE_P(Binaries, Binary, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace
