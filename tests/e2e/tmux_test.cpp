// Both binaries in tmux, a second terminal emulator with its own key
// encodings: the start screen, "+", the help page and Esc. Each test runs its
// own tmux server on a private socket, with no configuration file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;

// Runs argv[0] from PATH and gives its standard output; `status` gets its wait status.
std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int s = 0;
    waitpid(pid, &s, 0);
    if (status) *status = s;
    return text;
}

bool tmux_installed() {
    int status = 0;
    run({"tmux", "-V"}, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t last = line.find_last_not_of(' ');
        line.erase(last == std::string::npos ? 0 : last + 1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

struct InTmux : ::testing::TestWithParam<const char*> {
    std::string socket;

    void SetUp() override {
        if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed; these cases need it";
        static int serial = 0;
        socket = "pulsegen-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("TMUX");
        int status = 0;
        tmux({"start-server", ";", "set", "-g", "remain-on-exit", "on", ";",
              "set", "-g", "scroll-on-clear", "off", ";",
              "new-session", "-d", "-s", "S", "-x", "80", "-y", "25", GetParam()},
             &status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tmux did not start";
    }

    void TearDown() override {
        if (!socket.empty()) tmux({"kill-server"});
    }

    std::string tmux(std::vector<std::string> arguments, int* status = nullptr) {
        arguments.insert(arguments.begin(), {"tmux", "-u", "-L", socket, "-f", "/dev/null"});
        return run(arguments, status);
    }

    bool pane_dead() { return tmux({"display", "-p", "-t", "S", "#{pane_dead}"}) == "1\n"; }

    // Once the pane is dead, tmux scrolls it up by a row to write its notice at
    // the bottom; `-S -1` takes that row back from the history, which holds
    // nothing else as clearing the screen does not scroll it there.
    std::vector<std::string> screen() {
        if (pane_dead()) return lines_of(tmux({"capture-pane", "-p", "-t", "S", "-S", "-1"}));
        return lines_of(tmux({"capture-pane", "-p", "-t", "S"}));
    }

    std::string row(int n) {
        std::vector<std::string> rows = screen();
        return n <= static_cast<int>(rows.size()) ? rows[static_cast<size_t>(n - 1)] : "";
    }

    std::string dump() {
        std::string text;
        for (const std::string& line : screen()) text += "|" + line + "\n";
        return text;
    }

    // Polls tmux until `done()` holds, or the deadline passes.
    template <typename Condition>
    bool wait_until(Condition done) {
        for (int waited = 0; waited < DEADLINE_MS; waited += 20) {
            if (done()) return true;
            timespec pause{0, 20 * 1000000};
            nanosleep(&pause, nullptr);
        }
        return done();
    }

    bool status_shown(const std::string& speed_field) {
        return row(2) == "Скорость работы: " + speed_field + " тактов в секунду" &&
               row(1).rfind("Такт: ", 0) == 0 &&
               tmux({"display", "-p", "-t", "S", "#{cursor_x},#{cursor_y}"}) == "0,2\n";
    }

    void wait_for_status(const std::string& speed_field) {
        ASSERT_TRUE(wait_until([&] { return status_shown(speed_field); }))
            << "expected the status with speed field \"" << speed_field << "\"; screen:\n"
            << dump();
    }
};

TEST_P(InTmux, StartScreenShowsZeroPulsesAtSpeedOne) {
    wait_for_status(" 1.0");
    EXPECT_EQ(row(1), "Такт: 0.");
}

TEST_P(InTmux, PlusRaisesTheSpeedShown) {
    wait_for_status(" 1.0");
    tmux({"send-keys", "-t", "S", "+"});
    wait_for_status(" 1.1");
}

TEST_P(InTmux, SemicolonShowsTheHelpPageUntilAKey) {
    wait_for_status(" 1.0");
    tmux({"send-keys", "-t", "S", "-H", "3b"});  // ";" alone would end the tmux command
    ASSERT_TRUE(wait_until([&] {
        return row(1) == "Справка." && row(7) == "Нажмите любую клавишу для продолжения...";
    })) << dump();
    EXPECT_EQ(row(2), "Управление:");
    EXPECT_EQ(row(6), "\"/? - эта справка\"");
    tmux({"send-keys", "-t", "S", "x"});
    wait_for_status(" 1.0");
    EXPECT_EQ(row(3), "");
}

TEST_P(InTmux, EscEndsWithZeroLeavingTheStatus) {
    wait_for_status(" 1.0");
    tmux({"send-keys", "-t", "S", "Escape"});
    // tmux sees the pane's end and the child's exit status separately, and
    // writes its notice once it knows both. When the pane's end makes it
    // update the login records, the helper that does it can take the SIGCHLD
    // of our child, and tmux then never reaps it: a SIGCHLD of our own to this
    // test's server makes it look again.
    const pid_t server = std::stoi(tmux({"display", "-p", "#{pid}"}));
    std::string dead_status;
    ASSERT_TRUE(wait_until([&] {
        dead_status = tmux({"display", "-p", "-t", "S", "#{pane_dead} #{pane_dead_status}"});
        if (dead_status == "1 \n") kill(server, SIGCHLD);
        return dead_status.size() > 3 && dump().find("Pane is dead") != std::string::npos;
    })) << dead_status << dump();
    EXPECT_EQ(dead_status, "1 0\n");
    EXPECT_EQ(row(2), "Скорость работы:  1.0 тактов в секунду") << dump();
    EXPECT_EQ(row(1).rfind("Такт: ", 0), 0u) << dump();
}

std::string binary_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string path = info.param;
    return path.substr(path.find_last_of('/') + 1);
}

INSTANTIATE_TEST_SUITE_P(Binaries, InTmux, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace
