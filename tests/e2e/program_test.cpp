// Both binaries on a pseudo-terminal at 80x25, read by a terminal emulator:
// the screens they leave, the keys, the signals, a resize, and the
// terminal's settings after every way out.
#include "pty_terminal.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int DEADLINE_MS = 5000;

const char* const COUNT_ROW_PATTERN = "Такт: -?[0-9]+\\.";

struct Program : ::testing::TestWithParam<const char*> {
    PtyTerminal t;

    void TearDown() override { pty_stop(t); }

    void start(const std::vector<std::string>& arguments = {}, const PtyOptions& options = {}) {
        ASSERT_TRUE(pty_start(t, GetParam(), arguments, options));
    }

    bool count_row_shown() {
        return std::regex_match(row_text(t, 1), std::regex(COUNT_ROW_PATTERN));
    }

    // The two status rows with the given speed field, and the cursor at rest below them.
    bool status_shown(const std::string& speed_field) { return ::status_shown(t, speed_field); }

    bool help_shown() {
        for (size_t i = 0; i < HELP_PAGE.size(); ++i)
            if (row_text(t, static_cast<int>(i) + 1) != HELP_PAGE[i]) return false;
        return cursor_column(t) == 1 && cursor_row(t) == 8;
    }

    void wait_for_status(const std::string& speed_field) {
        ::wait_for_status(t, speed_field, DEADLINE_MS);
    }

    void wait_for_help() {
        ASSERT_TRUE(wait_for(t, [&] { return help_shown(); }, DEADLINE_MS))
            << "expected the help page; screen:\n" << screen_dump(t);
    }

    void expect_rows_empty(int first, int last) {
        for (int row = first; row <= last; ++row)
            EXPECT_EQ(row_text(t, row), "") << "row " << row << " of\n" << screen_dump(t);
    }

    void wait_for_end() {
        ASSERT_TRUE(wait_for_exit(t, DEADLINE_MS)) << "still running; screen:\n" << screen_dump(t);
    }

    // Every setting of the terminal is as it was before the program started.
    void expect_settings_restored() { EXPECT_EQ(settings_changed_since_start(t), ""); }

    void expect_exit_code(int code) {
        ASSERT_TRUE(WIFEXITED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WEXITSTATUS(t.wait_status), code);
    }
};

TEST_P(Program, StartsWithZeroPulsesAtSpeedOneAndTheCursorBelowInRawMode) {
    start();
    wait_for_status(" 1.0");
    EXPECT_EQ(row_text(t, 1), "Такт: 0.");
    EXPECT_EQ(row_text(t, 2), "Скорость работы:  1.0 тактов в секунду");
    expect_rows_empty(3, 25);
    EXPECT_EQ(cursor_column(t), 1);
    EXPECT_EQ(cursor_row(t), 3);

    // Raw mode without signal characters: Ctrl-C must reach the program as a byte.
    termios running{};
    ASSERT_EQ(tcgetattr(t.master, &running), 0);
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

TEST_P(Program, CountsPulsesAtSpeedOne) {
    start();
    wait_for_status(" 1.0");
    EXPECT_TRUE(wait_for(t, [&] { return row_text(t, 1) == "Такт: 2."; }, DEADLINE_MS))
        << screen_dump(t);
    EXPECT_EQ(row_text(t, 2), speed_row(" 1.0"));
}

TEST_P(Program, SpeedKeysStepTheSpeedShownByATenth) {
    start();
    wait_for_status(" 1.0");
    struct Press {
        const char* key;
        VTermModifier modifiers;
        const char* speed_field;
    };
    const Press presses[] = {
        {"+", VTERM_MOD_NONE, " 1.1"},
        {"+", VTERM_MOD_NONE, " 1.2"},
        {"-", VTERM_MOD_NONE, " 1.1"},
        {"x", VTERM_MOD_ALT, " 1.0"},  // Alt+X arrives as 0 and scan code 45, the byte of "-"
        {"-", VTERM_MOD_NONE, " 0.9"},
    };
    for (const Press& p : presses) {
        SCOPED_TRACE(std::string("after ") + (p.modifiers == VTERM_MOD_ALT ? "Alt+" : "") + p.key);
        vterm_keyboard_unichar(t.vt, static_cast<uint32_t>(p.key[0]), p.modifiers);
        wait_for_status(p.speed_field);
    }
}

TEST_P(Program, SpeedStopsAtItsLimits) {
    start();
    wait_for_status(" 1.0");
    send_bytes(t, std::string(9995, '+'));  // 9991 presses from the start reach the highest speed
    wait_for_status("1000.1");
    send_bytes(t, "-");
    wait_for_status("1000.0");
    send_bytes(t, std::string(10005, '-'));  // 9999 presses lead down to the lowest
    wait_for_status(" 0.1");
    send_bytes(t, "+");
    wait_for_status(" 0.2");
}

TEST_P(Program, CtrlCIsAnOrdinaryKeyAndIgnored) {
    start();
    wait_for_status(" 1.0");
    send_bytes(t, "\x03+");
    wait_for_status(" 1.1");
    EXPECT_FALSE(t.exited);
}

struct HelpKeys {
    const char* name;
    bool open_with_f1;          // else ";"
    const char* closing_bytes;  // any key closes the page and does nothing else
};

TEST_P(Program, SemicolonAndF1ShowTheHelpPageAndAnyKeyClosesIt) {
    start();
    wait_for_status(" 1.0");
    const HelpKeys cases[] = {
        {"; then +", false, "+"},
        {"F1 then Esc", true, "\x1b"},
        {"; then -", false, "-"},
        {"F1 then x", true, "x"},
    };
    for (const HelpKeys& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.open_with_f1)
            send_key(t, static_cast<VTermKey>(VTERM_KEY_FUNCTION(1)));
        else
            send_bytes(t, ";");
        wait_for_help();
        expect_rows_empty(8, 25);
        send_bytes(t, c.closing_bytes);
        wait_for_status(" 1.0");
        expect_rows_empty(3, 25);
        EXPECT_FALSE(t.exited);
    }
}

TEST_P(Program, TwoByteKeyClosesTheHelpPageWithItsFirstByteAndLeavesTheSecond) {
    start();
    wait_for_status(" 1.0");
    send_bytes(t, ";");
    wait_for_help();
    // F1 is 0 then 59: the 0 closes the page, the 59 is ";" to the main loop,
    // which opens it again. The screen is the same before and after, so the
    // terminal is sent nothing: the page shows, and waits for another key.
    send_key(t, static_cast<VTermKey>(VTERM_KEY_FUNCTION(1)));
    pty_pump(t, 300);
    ASSERT_TRUE(help_shown()) << screen_dump(t);
    // Cursor up is 0 then 72, which matches no key.
    send_key(t, VTERM_KEY_UP);
    wait_for_status(" 1.0");
    expect_rows_empty(3, 25);
}

TEST_P(Program, HelpArgumentShowsThePageBeforeTheStatus) {
    start({"/?"});
    wait_for_help();
    send_bytes(t, " ");
    wait_for_status(" 1.0");
    EXPECT_EQ(row_text(t, 1), "Такт: 0.");
    expect_rows_empty(3, 25);
}

TEST_P(Program, EachExactHelpArgumentShowsThePageOnceAndOthersNothing) {
    start({"/?", "/?x", "-?", "/?"});
    wait_for_help();
    send_bytes(t, " ");
    // The page is cleared and drawn again for the second "/?": the same
    // screen, which waits for a second key before the status comes.
    pty_pump(t, 300);
    ASSERT_TRUE(help_shown()) << screen_dump(t);
    send_bytes(t, " ");
    wait_for_status(" 1.0");
}

TEST_P(Program, EscEndsWithZeroLeavingTheLastStatus) {
    start();
    wait_for_status(" 1.0");
    send_bytes(t, "+");
    wait_for_status(" 1.1");
    send_key(t, VTERM_KEY_ESCAPE);
    wait_for_end();
    expect_exit_code(0);
    EXPECT_TRUE(count_row_shown()) << screen_dump(t);
    EXPECT_EQ(row_text(t, 2), speed_row(" 1.1"));
    expect_rows_empty(3, 25);
    EXPECT_EQ(cursor_column(t), 1);
    EXPECT_EQ(cursor_row(t), 3);
    EXPECT_EQ(t.standard_output, "");  // the screen is the terminal, never standard output
    expect_settings_restored();
}

TEST_P(Program, CtrlBreakWritesCaretCAndALineBreakAndEndsWith255) {
    start();
    wait_for_status(" 1.0");
    kill(t.pid, SIGINT);
    wait_for_end();
    expect_exit_code(255);
    // At rest the cursor waits below the status; a break that lands while the
    // status is being written shows right behind that statement's text instead.
    int caret_row = 0;
    for (int row = 1; row <= 3 && caret_row == 0; ++row) {
        const std::string text = row_text(t, row);
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "^C") == 0) caret_row = row;
    }
    ASSERT_NE(caret_row, 0) << screen_dump(t);
    EXPECT_EQ(cursor_column(t), 1);
    EXPECT_EQ(cursor_row(t), caret_row + 1);
    if (caret_row == 3) {
        EXPECT_EQ(row_text(t, 2), speed_row(" 1.0"));
    }
    EXPECT_EQ(t.standard_output, "");
    expect_settings_restored();
}

// Keys typed while the program could not read them are the program's: a
// break discards what of them still waits, so the shell reads none.
TEST_P(Program, CtrlBreakLeavesNoneOfTheKeysTypedBeforeItToTheShell) {
    start();
    wait_for_status(" 1.0");
    // A description of the terminal of the test's own keeps its input queue to look at.
    const int slave = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(kill(t.pid, SIGSTOP), 0);
    usleep(100000);
    send_bytes(t, std::string(1000, 'x'));  // more than one read of the program takes
    ASSERT_EQ(kill(t.pid, SIGINT), 0);
    ASSERT_EQ(kill(t.pid, SIGCONT), 0);
    // Its output does not end while the test's description is open: the exit alone is waited for.
    ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, DEADLINE_MS)) << screen_dump(t);
    expect_exit_code(255);
    int waiting = -1;
    ASSERT_EQ(ioctl(slave, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0) << "bytes left for the shell";
    close(slave);
}

TEST_P(Program, CtrlBreakEndsTheHelpPageWith255) {
    start();
    wait_for_status(" 1.0");
    send_bytes(t, ";");
    wait_for_help();
    kill(t.pid, SIGINT);
    wait_for_end();
    expect_exit_code(255);
    EXPECT_EQ(row_text(t, 8), "^C") << screen_dump(t);
    expect_settings_restored();
}

TEST_P(Program, TerminatingSignalsEndTheProgramByThatSignalRestoringTheTerminal) {
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        start();
        wait_for_status(" 1.0");
        kill(t.pid, sig);
        wait_for_end();
        ASSERT_TRUE(WIFSIGNALED(t.wait_status)) << "wait status " << t.wait_status;
        EXPECT_EQ(WTERMSIG(t.wait_status), sig);
        EXPECT_EQ(row_text(t, 2), speed_row(" 1.0"));  // the screen is left as it was
        expect_settings_restored();
        pty_stop(t);
        t = PtyTerminal{};
    }
}

TEST_P(Program, HangUpOfTheTerminalEndsTheProgramWithoutSpinning) {
    for (bool ignore_hangup : {false, true}) {
        SCOPED_TRACE(ignore_hangup ? "SIGHUP ignored, as under nohup" : "SIGHUP at its default");
        PtyOptions options;
        options.ignore_hangup = ignore_hangup;
        start({}, options);
        wait_for_status(" 1.0");
        hang_up(t);
        ASSERT_TRUE(wait_for(t, [&] { return t.exited; }, DEADLINE_MS)) << "still running";
        if (!ignore_hangup) {
            ASSERT_TRUE(WIFSIGNALED(t.wait_status)) << "wait status " << t.wait_status;
            EXPECT_EQ(WTERMSIG(t.wait_status), SIGHUP);
        }
        EXPECT_LT(t.cpu_seconds, 0.5);
        pty_stop(t);
        t = PtyTerminal{};
    }
}

TEST_P(Program, ResizeRepaintsTheStatusAtTheNewSize) {
    // At 0.1 the next pulse is ten seconds away: the resize itself, not the
    // next change of the status, has to bring the window back.
    start({"--speed=0.1"});
    wait_for_status(" 0.1");
    // Wipe the emulator's screen behind the program's back: only a full
    // repaint, not the cells a pulse changes, can bring both rows back.
    const char wipe[] = "\x1b[H\x1b[2J";
    vterm_input_write(t.vt, wipe, sizeof wipe - 1);
    vterm_screen_flush_damage(t.screen);
    resize(t, 30, 100);
    wait_for_status(" 0.1");
    send_bytes(t, "+");
    wait_for_status(" 0.2");
}

// The status comes in the charset of the user's locale. In a KOI8-R locale
// (made here with localedef: the machine need have none but C and UTF-8) the
// speed's row is sent in KOI8-R, not in UTF-8.
TEST_P(Program, TheStatusComesInTheCharsetOfTheLocale) {
    TempDir dir;
    const std::string locales = dir.path + "/locales";
    ASSERT_EQ(mkdir(locales.c_str(), 0700), 0);
    const std::string make = "localedef -i ru_RU -f KOI8-R '" + locales + "/ru_RU.KOI8-R' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot make ru_RU.KOI8-R here";
    std::string bytes;
    t.on_output = [&](const char* chunk, size_t length) { bytes.append(chunk, length); };
    PtyOptions options;
    options.before_exec = [&] {
        setenv("LOCPATH", locales.c_str(), 1);
        setenv("LC_ALL", "ru_RU.KOI8-R", 1);
    };
    start({}, options);
    // "Скорость работы" in KOI8-R, and in UTF-8.
    const std::string koi8 = "\xf3\xcb\xcf\xd2\xcf\xd3\xd4\xd8 \xd2\xc1\xc2\xcf\xd4\xd9";
    const std::string utf8 = "Скорость работы";
    EXPECT_TRUE(wait_for(t, [&] { return bytes.find(koi8) != std::string::npos; }, DEADLINE_MS))
        << "no speed row in KOI8-R; the terminal got:\n" << bytes;
    EXPECT_EQ(bytes.find(utf8), std::string::npos);
    send_key(t, VTERM_KEY_ESCAPE);
    EXPECT_TRUE(wait_for_exit(t, DEADLINE_MS));
}

INSTANTIATE_TEST_SUITE_P(Binaries, Program, ::testing::Values(PULSEGEN_PATH, PULSEGEN_B_PATH),
                         binary_name);

}  // namespace
