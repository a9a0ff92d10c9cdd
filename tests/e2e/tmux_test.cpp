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

#include "tmux_server.hpp"
#include "support.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;

struct InTmux : ::testing::TestWithParam<const char*> {
    TmuxServer server;

    void SetUp() override {
        if (!TmuxServer::installed()) GTEST_SKIP() << "tmux is not installed; these cases need it";
        ASSERT_TRUE(server.start("e2e", {"start-server", ";", "set", "-g", "remain-on-exit", "on", ";",
                                         "set", "-g", "scroll-on-clear", "off", ";", "new-session",
                                         "-d", "-s", "S", "-x", "80", "-y", "25", GetParam()}))
            << "tmux did not start";
    }

    void TearDown() override { server.stop(); }

    std::string tmux(std::vector<std::string> arguments, int* status = nullptr) {
        return server.tmux(std::move(arguments), status);
    }

    bool pane_dead() { return tmux({"display", "-p", "-t", "S", "#{pane_dead}"}) == "1\n"; }

    // Once the pane is dead, tmux scrolls it up by a row to write its notice at
    // the bottom; `-S -1` takes that row back from the history, which holds
    // nothing else as clearing the screen does not scroll it there.
    std::vector<std::string> screen() {
        if (pane_dead()) return lines_of(tmux({"capture-pane", "-p", "-t", "S", "-S", "-1"}));
        return server.screen();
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

    bool wait_until(const std::function<bool()>& done) { return poll_until(done, DEADLINE_MS); }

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

INSTANTIATE_TEST_SUITE_P(Binaries, InTmux, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace
