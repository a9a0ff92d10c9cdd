// The options of both binaries as a user meets them: on a terminal and with
// none at all, with standard output on a pipe, on the terminal, on a full
// device or closed. Neither --help nor --version nor an error may touch the
// terminal: its settings stay, and nothing but their text reaches it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "pty_terminal.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;

// CLOSE_FAILS: a pipe whose close reports EIO (a shim), where a file system
// would report a write it could not make after all.
enum class Output { PIPE, TERMINAL, FULL_DEVICE, CLOSED, CLOSE_FAILS };

struct Outcome {
    bool exited = false;
    int exit_code = -1;
    std::string output;    // standard output, when it was a pipe
    std::string errors;    // standard error, when there was no terminal (else it is the terminal)
    std::string terminal;  // every byte that reached the terminal
    bool settings_kept = true;  // the terminal's settings after the run are those before it
};

bool same_settings(const termios& a, const termios& b) { return settings_changes(a, b).empty(); }

// Reads what is there; false at end of file or error.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, size_t(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Runs the binary to its end. On a terminal, the child gets a fresh pty as its
// controlling terminal, standard input and standard error; without one it
// runs in a session of its own, standard input from /dev/null.
Outcome run(const std::string& binary, const std::vector<std::string>& words, bool on_terminal,
            Output output) {
    Outcome result;
    int master = -1, slave = -1;
    termios before{};
    if (on_terminal) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
        tcgetattr(master, &before);
    }
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        if (on_terminal) {
            close(master);
            if (login_tty(slave) != 0) _exit(126);
        } else {
            setsid();
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            dup2(err[1], STDERR_FILENO);
        }
        if (output == Output::PIPE || output == Output::CLOSE_FAILS) dup2(out[1], STDOUT_FILENO);
        if (output == Output::CLOSE_FAILS) setenv("LD_PRELOAD", CLOSE_FAILS_SHIM, 1);
        if (output == Output::FULL_DEVICE) dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        if (output == Output::CLOSED) close(STDOUT_FILENO);
        if (output == Output::TERMINAL && !on_terminal) _exit(125);
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (on_terminal) close(slave);

    std::vector<pollfd> fds = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (on_terminal) fds.push_back({master, POLLIN, 0});
    std::string* into[] = {&result.output, &result.errors, &result.terminal};
    int open_count = int(fds.size());
    const int64_t deadline = monotonic_ns() + int64_t(DEADLINE_MS) * 1000000;
    while (open_count > 0 && monotonic_ns() < deadline) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (!drain(fds[i].fd, *into[i])) {
                fds[i].fd = -1;  // poll skips it from now on; closed below
                --open_count;
            }
        }
    }
    int status = 0;
    if (open_count > 0) kill(pid, SIGKILL);  // still writing after the deadline
    waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status);
    if (result.exited) result.exit_code = WEXITSTATUS(status);
    if (on_terminal) {
        termios after{};
        tcgetattr(master, &after);
        result.settings_kept = same_settings(before, after);
        close(master);
    }
    close(out[0]);
    close(err[0]);
    return result;
}

// How a text written with "\n" arrives through a terminal's output processing.
std::string as_on_terminal(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (c == '\n') shown += '\r';
        shown += c;
    }
    return shown;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct CommandLine : ::testing::TestWithParam<const char*> {
    std::string binary = GetParam();
    std::string name = binary.substr(binary.find_last_of('/') + 1);
};

TEST_P(CommandLine, VersionNamesTheBinaryTheVersionAndTheLicence) {
    const Outcome r = run(binary, {"--version"}, false, Output::PIPE);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.errors, "");
    const std::vector<std::string> lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0], name + " " PULSEGEN_VERSION);
    EXPECT_NE(lines[1].find("MIT License"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("the pulsegen authors"), std::string::npos) << lines[1];
}

TEST_P(CommandLine, HelpIsAnAsciiUsageWithinEightyColumns) {
    const Outcome r = run(binary, {"--help"}, false, Output::PIPE);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.errors, "");
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.back(), '\n');
    const std::vector<std::string> lines = lines_of(r.output);
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[0], "Usage: " + name + " [OPTION]... [/?]...");
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        for (char c : line) EXPECT_TRUE(c >= 32 && c < 127) << "byte " << int(c) << " in " << line;
    }
    // What a user comes for: each option, the quoted help argument, the keys, the exit status.
    const std::string wanted[] = {"--help ", "--version ", "  -- ",  name + " '/?'", "Esc ",
                                  "Alt+X",   "F1",         "SIGINT", "Exit status:", "255 "};
    for (const std::string& text : wanted)
        EXPECT_NE(r.output.find(text), std::string::npos) << "no \"" << text << "\" in\n"
                                                          << r.output;
}

TEST_P(CommandLine, HelpAndVersionLeaveTheTerminalAlone) {
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const Outcome reference = run(binary, {option}, false, Output::PIPE);
        ASSERT_EQ(reference.exit_code, 0);

        const Outcome piped = run(binary, {option}, true, Output::PIPE);
        EXPECT_EQ(piped.exit_code, 0);
        EXPECT_EQ(piped.output, reference.output);
        EXPECT_EQ(piped.terminal, "");  // no mode, no clearing, no cursor move
        EXPECT_TRUE(piped.settings_kept);

        const Outcome shown = run(binary, {option}, true, Output::TERMINAL);
        EXPECT_EQ(shown.exit_code, 0);
        EXPECT_EQ(shown.terminal, as_on_terminal(reference.output));
        EXPECT_TRUE(shown.settings_kept);
    }
}

TEST_P(CommandLine, AnOutputThatFailsGivesAMessageAndStatusOne) {
    struct Case {
        Output output;
        const char* reason;
    };
    for (const Case& c : {Case{Output::FULL_DEVICE, "No space left on device"},
                          Case{Output::CLOSED, "Bad file descriptor"},
                          Case{Output::CLOSE_FAILS, "Input/output error"}}) {
        for (const char* option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(option) + ", " + c.reason);
            const std::string message =
                name + ": cannot write to standard output: " + c.reason + "\n";
            const Outcome alone = run(binary, {option}, false, c.output);
            EXPECT_EQ(alone.exit_code, 1);
            EXPECT_EQ(alone.errors, message);

            const Outcome on_terminal = run(binary, {option}, true, c.output);
            EXPECT_EQ(on_terminal.exit_code, 1);
            EXPECT_EQ(on_terminal.terminal, as_on_terminal(message));
            EXPECT_TRUE(on_terminal.settings_kept);
        }
    }
}

TEST_P(CommandLine, AWrongOptionIsOneLineOnStandardErrorAndStatusTwo) {
    struct Case {
        std::vector<std::string> words;
        std::string complaint;
    };
    const Case cases[] = {
        {{"--hlep"}, "unknown option '--hlep'"},
        {{"/?", "--help", "--hlep"}, "unknown option '--hlep'"},  // all are checked before any acts
        {{"--version", "--x", "--y"}, "unknown option '--x'"},
        {{"--\x1b[2J\x1b[H"},
         "unknown option '--?[2J?[H'"},  // no control byte reaches the terminal
        {{"--help=all"}, "option '--help' takes no value"},
        {{"--version="}, "option '--version' takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.complaint);
        const std::string line = name + ": " + c.complaint + "; see '" + name + " --help'\n";
        const Outcome alone = run(binary, c.words, false, Output::PIPE);
        EXPECT_EQ(alone.exit_code, 2);
        EXPECT_EQ(alone.errors, line);
        EXPECT_EQ(alone.output, "");

        const Outcome on_terminal = run(binary, c.words, true, Output::PIPE);
        EXPECT_EQ(on_terminal.exit_code, 2);
        EXPECT_EQ(on_terminal.terminal, as_on_terminal(line));
        EXPECT_TRUE(on_terminal.settings_kept);
    }
}

TEST_P(CommandLine, WordsAfterTwoDashesArePlainAndHelpArgumentsStillCount) {
    PtyTerminal t;
    ASSERT_TRUE(pty_start(t, binary, {"-h", "--", "--hlep", "/?", "--help"}));
    const auto help_shown = [&] {
        return row_text(t, 7) == "Нажмите любую клавишу для продолжения...";
    };
    EXPECT_TRUE(wait_for(t, help_shown, DEADLINE_MS)) << screen_dump(t);
    send_bytes(t, " ");
    const auto status_shown = [&] { return row_text(t, 1) == "Такт: 0."; };
    EXPECT_TRUE(wait_for(t, status_shown, DEADLINE_MS)) << screen_dump(t);
    EXPECT_FALSE(t.exited);
    pty_stop(t);
}

std::string binary_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string path = info.param;
    return path.substr(path.find_last_of('/') + 1);
}

INSTANTIATE_TEST_SUITE_P(Binaries, CommandLine, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace
