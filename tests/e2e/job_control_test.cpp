// Job control from a real interactive shell: both binaries under bash in
// tmux (each test on its own tmux server and private socket, no
// configuration). In the background the program neither reads, writes nor
// sets the terminal and its generator goes on; in the foreground again it
// takes the terminal and repaints, for a size
// changed meanwhile. A shell is needed: the kernel drops the
// stop of a session leader whose process group is orphaned.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tmux_server.hpp"

namespace {

constexpr int DEADLINE_MS = 5000;
const char SPEED_ROW_1_0[] = "Скорость работы:  1.0 тактов в секунду";
const char SPEED_ROW_1_1[] = "Скорость работы:  1.1 тактов в секунду";

// The first `count` characters of a UTF-8 text.
std::string first_characters(const std::string& text, int count) {
    size_t end = 0;
    for (int seen = 0; end < text.size(); ++end)
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
    return text.substr(0, end);
}

struct JobControl : ::testing::TestWithParam<const char*> {
    TmuxServer server;
    std::string program = GetParam();

    void SetUp() override {
        if (!TmuxServer::installed()) GTEST_SKIP() << "tmux is not installed; these cases need it";
        ASSERT_TRUE(server.start("jobs", {"new-session", "-d", "-s", "S", "-x", "80", "-y", "25",
                                          "env PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile -i"}))
            << "tmux did not start";
        ASSERT_TRUE(wait_until([&] { return row(1) == "$"; })) << dump();
    }

    void TearDown() override { server.stop(); }

    std::string tmux(std::vector<std::string> arguments, int* status = nullptr) {
        return server.tmux(std::move(arguments), status);
    }

    std::vector<std::string> screen() { return server.screen(); }

    std::string row(int n) {
        const std::vector<std::string> rows = screen();
        return n <= static_cast<int>(rows.size()) ? rows[static_cast<size_t>(n - 1)] : "";
    }

    // The row that holds exactly `text`, from 1; 0 if none does.
    int row_holding(const std::string& text) {
        const std::vector<std::string> rows = screen();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i] == text) return static_cast<int>(i) + 1;
        return 0;
    }

    std::string dump() {
        std::string text;
        for (const std::string& line : screen()) text += "|" + line + "\n";
        return text;
    }

    bool wait_until(const std::function<bool()>& done) { return poll_until(done, DEADLINE_MS); }

    // A command line for the shell, then Enter.
    void type(const std::string& line) {
        tmux({"send-keys", "-t", "S", "-l", line});
        tmux({"send-keys", "-t", "S", "Enter"});
    }

    // The shell's prompt waits on the row below the one holding `text`.
    void wait_for_prompt_after(const std::string& text) {
        ASSERT_TRUE(wait_until([&] {
            const int at = row_holding(text);
            return at > 0 && row(at + 1) == "$";
        })) << "expected \"" << text << "\" and a prompt below it; screen:\n"
            << dump();
    }

    // "[1] PID" below the command line that started the job (two rows or
    // more where the binary's path is long), and the prompt below that.
    void wait_for_job_number_and_prompt() {
        ASSERT_TRUE(wait_until([&] {
            const std::vector<std::string> rows = screen();
            for (size_t i = 1; i + 1 < rows.size(); ++i)
                if (rows[i].rfind("[1] ", 0) == 0) return rows[i + 1] == "$";
            return false;
        })) << dump();
    }

    // The pulse count on row 1 when the status is shown there with the cursor
    // at rest below it; -1 otherwise. The cursor is looked at first: the
    // program puts it there after a repaint, while rows 1 and 2 may still
    // show the status from before a stop, left standing above the shell's lines.
    int count_shown(const char* speed_row) {
        if (cursor() != "0,2") return -1;
        const std::vector<std::string> rows = screen();
        std::smatch match;
        if (rows.size() < 2) return -1;
        if (!std::regex_match(rows[0], match, std::regex("Такт: ([0-9]+)\\."))) return -1;
        if (rows[1] != speed_row) return -1;
        return std::stoi(match[1]);
    }

    int wait_for_status(const char* speed_row) {
        int count = -1;
        EXPECT_TRUE(wait_until([&] { return (count = count_shown(speed_row)) >= 0; }))
            << "expected the status \"" << speed_row << "\"; screen:\n" << dump();
        return count;
    }

    // The help page and nothing else, the cursor at rest below it (looked at
    // first, as in count_shown: an old page may stand above the shell's lines).
    void wait_for_help_page() {
        ASSERT_TRUE(wait_until([&] {
            if (cursor() != "0,7") return false;
            std::vector<std::string> rows = screen();
            rows.resize(25);
            return std::equal(HELP_PAGE.begin(), HELP_PAGE.end(), rows.begin()) &&
                   std::all_of(rows.begin() + 7, rows.end(), [](auto& r) { return r.empty(); });
        })) << "expected the help page alone; screen:\n" << dump();
    }

    // "column,row" of the cursor, both from 0.
    std::string cursor() {
        std::string position = tmux({"display", "-p", "-t", "S", "#{cursor_x},#{cursor_y}"});
        if (!position.empty()) position.pop_back();  // the line feed
        return position;
    }

    // The program started from the shell: the shell's only child.
    pid_t program_pid() {
        return child_of(std::stoi(tmux({"display", "-p", "-t", "S", "#{pane_pid}"})));
    }

    // Every byte that reaches the pane during `ms` milliseconds, from anyone.
    size_t bytes_to_the_pane_during(int ms) {
        const std::string file = "/tmp/" + server.socket + ".pane";
        unlink(file.c_str());
        tmux({"pipe-pane", "-t", "S", "cat > " + file});
        pause_ms(ms);
        tmux({"pipe-pane", "-t", "S"});
        pause_ms(100);
        struct stat info {};
        const size_t size = stat(file.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
        unlink(file.c_str());
        return size;
    }

    void expect_settings_as_saved(const std::string& tag) {
        type("[ \"$(stty -g)\" = \"$S\" ] && echo same settings " + tag);
        wait_for_prompt_after("same settings " + tag);
    }

    // Esc ends the program; the shell then sees its exit status.
    void end_with_esc_and_expect_zero() {
        tmux({"send-keys", "-t", "S", "Escape"});
        ASSERT_TRUE(wait_until([&] { return row(3) == "$"; })) << dump();
        type("echo \"exit $?\"");
        wait_for_prompt_after("exit 0");
    }
};

TEST_P(JobControl, StartedInTheBackgroundItLeavesTheTerminalAloneAndRunsUntilFg) {
    type("S=$(stty -g); " + program + " &");
    wait_for_job_number_and_prompt();
    EXPECT_EQ(bytes_to_the_pane_during(2500), 0u) << dump();
    expect_settings_as_saved("in the background");
    // Settings changed meanwhile are the ones the program finds, and leaves, at fg.
    type("stty -echoctl; S=$(stty -g); echo changed");
    wait_for_prompt_after("changed");

    type("fg");
    const int count_at_fg = wait_for_status(SPEED_ROW_1_0);
    EXPECT_GE(count_at_fg, 2) << "the generator did not go on in the background";
    const std::vector<std::string> rows = screen();
    EXPECT_TRUE(std::all_of(rows.begin() + 2, rows.end(), [](auto& r) { return r.empty(); }))
        << "the window was not repainted whole:\n" << dump();
    tmux({"send-keys", "-t", "S", "+"});  // raw mode: the key comes without Enter
    wait_for_status(SPEED_ROW_1_1);
    EXPECT_TRUE(wait_until([&] { return count_shown(SPEED_ROW_1_1) > count_at_fg; })) << dump();
    end_with_esc_and_expect_zero();
    expect_settings_as_saved("after the end");
}

TEST_P(JobControl, StoppedAndContinuedInTheBackgroundItWritesNothingUntilFg) {
    type("S=$(stty -g); " + program);
    const int count_at_stop = wait_for_status(SPEED_ROW_1_0);
    const pid_t pid = program_pid();
    ASSERT_GT(pid, 0);
    kill(pid, SIGTSTP);
    ASSERT_TRUE(wait_until([&] { return dump().find("Stopped") != std::string::npos; })) << dump();

    type("bg");
    wait_for_prompt_after("[1]+ " + program + " &");
    EXPECT_EQ(bytes_to_the_pane_during(2500), 0u) << dump();
    expect_settings_as_saved("after bg");
    EXPECT_NE(process_state(pid), 'T') << "bg left it stopped";

    type("fg");
    const int count_at_fg = wait_for_status(SPEED_ROW_1_0);
    EXPECT_GE(count_at_fg, count_at_stop + 2) << "the generator did not go on in the background:\n"
                                               << dump();
    EXPECT_GT(bytes_to_the_pane_during(1500), 0u) << "in the foreground the count goes out again";
    tmux({"send-keys", "-t", "S", "+"});
    wait_for_status(SPEED_ROW_1_1);
    end_with_esc_and_expect_zero();
    expect_settings_as_saved("after the end");
}

TEST_P(JobControl, HelpPageAskedForInTheBackgroundShowsAtFgAndAfterAStopAndBg) {
    type(program + " /? &");
    wait_for_job_number_and_prompt();
    EXPECT_EQ(bytes_to_the_pane_during(1000), 0u) << dump();

    type("fg");
    wait_for_help_page();
    const pid_t pid = program_pid();
    ASSERT_GT(pid, 0);
    kill(pid, SIGTSTP);
    ASSERT_TRUE(wait_until([&] { return dump().find("Stopped") != std::string::npos; })) << dump();
    type("bg");
    wait_for_prompt_after("[1]+ " + program + " /? &");
    EXPECT_EQ(bytes_to_the_pane_during(1000), 0u) << dump();

    type("fg");
    wait_for_help_page();
    tmux({"send-keys", "-t", "S", "x"});
    EXPECT_LE(wait_for_status(SPEED_ROW_1_0), 1);  // the generator starts after the page
    end_with_esc_and_expect_zero();
}

// Resized while it cannot hear of it (a SIGWINCH goes to the foreground
// only): at fg the program takes the size again and draws for it. 30
// columns cut the speed's row short; drawn for the old 80 it would wrap
// onto row 3. Then back to 80, and the whole row again.
TEST_P(JobControl, ResizedWhileStoppedOrInTheBackgroundItDrawsForTheNewSizeAtFg) {
    struct Case {
        const char* how;
        bool stopped;  // started in the foreground and stopped, or started with &
    };
    const Case cases[] = {{"stopped", true}, {"in the background", false}};
    const std::string rows = "25";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        tmux({"resize-window", "-t", "S", "-x", "80", "-y", rows});
        type("clear");
        ASSERT_TRUE(wait_until([&] { return row(1) == "$"; })) << dump();
        if (c.stopped) {
            type(program);
            wait_for_status(SPEED_ROW_1_0);
            const pid_t pid = program_pid();
            ASSERT_GT(pid, 0);
            kill(pid, SIGTSTP);
            ASSERT_TRUE(wait_until([&] { return dump().find("Stopped") != std::string::npos; })) << dump();
        } else {
            type(program + " &");
            wait_for_job_number_and_prompt();
        }
        for (const int width : {30, 80}) {
            SCOPED_TRACE(std::to_string(width) + " columns");
            tmux({"resize-window", "-t", "S", "-x", std::to_string(width), "-y", rows});
            pause_ms(200);
            type("fg");
            const std::string speed_row = first_characters(SPEED_ROW_1_0, width);
            EXPECT_TRUE(wait_until([&] {
                if (cursor() != "0,2") return false;
                const std::vector<std::string> shown = screen();
                return shown.size() >= 3 && std::regex_match(shown[0], std::regex("Такт: [0-9]+\\.")) &&
                       shown[1] == speed_row &&
                       std::all_of(shown.begin() + 2, shown.end(), [](auto& r) { return r.empty(); });
            })) << "expected the status drawn for " << width << " columns; screen:\n" << dump();
            if (width == 80) break;
            const pid_t pid = program_pid();
            ASSERT_GT(pid, 0);
            kill(pid, SIGTSTP);
            ASSERT_TRUE(wait_until([&] { return dump().find("Stopped") != std::string::npos; })) << dump();
        }
        end_with_esc_and_expect_zero();
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, JobControl, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace
