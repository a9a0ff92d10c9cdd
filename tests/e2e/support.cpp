// What the end-to-end tests share; see support.hpp.
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>

// Judges a program from outside: by the rows of its emulated screen, the text of its pulse stream,
// its run on a pty of its own and what /proc tells. The screen checks build on one another, from
// speed_row up to wait_for_status, which repeats the look until a deadline. Stream text gathered
// by take_available or read_file goes to parse_pulse_lines, which finds ticks through tick_of and
// reference_us, and its result to expect_gapless. process_state, cpu_seconds and
// controlling_terminal share one path to the stat file, stat_fields over proc_file.
std::string binary_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string path = info.param;
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    return path.substr(path.find_last_of('/') + 1);
}

// ---- The status rows ---------------------------------------------------------------

const std::vector<std::string> HELP_PAGE = {
    "Справка.",  // its trailing blank is not told apart from the empty cells after it
    "Управление:",
    "\"-\" - уменьшение скорости",
    "\"+\" - увеличение скорости",
    "Параметры с командной строки:",
    "\"/? - эта справка\"",
    "Нажмите любую клавишу для продолжения...",
};

std::string speed_row(const std::string& speed_field) {
    return "Скорость работы: " + speed_field + " тактов в секунду";
}

bool status_rows_shown(const PtyTerminal& t, const std::string& speed_field) {
    static const std::regex count_row("Такт: -?[0-9]+\\.");
    return std::regex_match(row_text(t, 1), count_row) && row_text(t, 2) == speed_row(speed_field);
}

bool status_shown(const PtyTerminal& t, const std::string& speed_field) {
    return status_rows_shown(t, speed_field) && cursor_column(t) == 1 && cursor_row(t) == 3;
}

void wait_for_status(PtyTerminal& t, const std::string& speed_field, int deadline_ms,
                     const std::function<void()>& meanwhile) {
    // A fatal failure returns from this helper only; the caller goes on unless it checks for one.
    ASSERT_TRUE(wait_for(
        t,
        [&] {
            // Runs before the check, so that even the look that succeeds has done this work.
            if (meanwhile) meanwhile();
            return status_shown(t, speed_field);
        },
        deadline_ms))
        << "expected the speed \"" << speed_field << "\" within " << deadline_ms << " ms; screen:\n"
        << screen_dump(t);
}

// ---- Files -------------------------------------------------------------------------

TempDir::TempDir() {
    char name[] = "/tmp/pulsegen_e2e.XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    path = name;
    // mkdtemp makes the folder 0700, which would shut out a program run as another user.
    chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
    if (path.empty()) return;
    // The modes come first: rm cannot empty a folder it may not list or write.
    const std::string command = "chmod -R u+rwx '" + path + "' && rm -rf '" + path + "'";
    (void)!std::system(command.c_str());
}

bool take_available(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, size_t(n));
            continue;
        }
        // A negative read, as when a writer is there but nothing waits, gives false. A FIFO that
        // no writer has opened yet reads as 0 too, so true can also come before the stream starts.
        return n == 0;
    }
}

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(fd);
    return text;
}

// A part line at the end is not counted, so a file caught in mid-write gives its finished lines
// only.
size_t whole_lines(const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// ---- The stream's ticks ------------------------------------------------------------

__extension__ typedef __int128 Wide;

int64_t reference_us(int64_t tick) {
    // Doubling both sides lets half the divisor be added in whole numbers, which rounds to the
    // nearest: tick 1 is 54925.4 and gives 54925, tick 2 is 109850.8 and gives 109851. In 64 bits
    // the product would overflow from about 70 million ticks on.
    return int64_t((Wide(tick) * 65536 * 1000000 * 2 + 1193182) / (Wide(1193182) * 2));
}

int64_t tick_of(int64_t us) {
    // The division cuts off, and the time was rounded, so the estimate can be one too low: 54925
    // gives 0 although it is tick 1. Hence the neighbours are tried as well; 54926 matches none of
    // them and gives -1.
    const int64_t near = int64_t(Wide(us) * 1193182 / (Wide(65536) * 1000000));
    for (int64_t k = near - 1; k <= near + 1; ++k)
        if (k >= 0 && reference_us(k) == us) return k;
    return -1;
}

std::vector<PulseLine> parse_pulse_lines(const std::string& text) {
    std::vector<PulseLine> lines;
    const std::regex pattern("([1-9][0-9]*) ([0-9]+)\\.([0-9]{6})");
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a part line at the end: \"" << text.substr(start) << "\"";
            break;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) {
            ADD_FAILURE() << "not a pulse line: \"" << line << "\"";
            continue;
        }
        // Exactly six decimals make the fraction a count of microseconds, so no floating point is
        // needed: "0.054925" is 54925, tick 1. A time off the grid fails the test, but its line is
        // kept with tick -1.
        const int64_t tick = tick_of(std::stoll(m[2].str()) * 1000000 + std::stoll(m[3].str()));
        EXPECT_GE(tick, 0) << "not the start of a tick: \"" << line << "\"";
        lines.push_back({std::stoull(m[1].str()), tick});
    }
    return lines;
}

void expect_gapless(const std::vector<PulseLine>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        // Stops at the first mismatch, since one gap would put every later number out. An empty
        // stream passes.
        ASSERT_EQ(lines[i].number, i + 1) << "line " << i + 1;
        if (i > 0) {
            // Equal ticks are fine: at high speeds many lines share one.
            ASSERT_GE(lines[i].tick, lines[i - 1].tick) << "line " << i + 1;
        }
    }
}

// ---- A refused run -----------------------------------------------------------------

Refusal run_refused(const std::string& binary, const std::vector<std::string>& words,
                    RunAs as, const std::string& input) {
    Refusal result;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
    termios before{};
    // Taken before the fork, so that nothing the program does can come earlier.
    tcgetattr(master, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        close(master);
        if (login_tty(slave) != 0) _exit(126);
        // Must follow login_tty, which puts the terminal on fds 0 to 2, and comes before the
        // change of user, so the file is opened with the test's own rights.
        if (!input.empty()) {
            const int in = open(input.c_str(), O_RDONLY);
            if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(124);
        }
        const bool as_nobody = as == RunAs::ORDINARY_USER && geteuid() == 0;
        // The group goes first: once root is given up, setgid would be refused.
        if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // _exit keeps the child from running the test's exit handlers; the codes 124 to 127 tell
        // which step failed.
        _exit(127);
    }
    // While the test held this end open, the master would never report EIO after the program had
    // gone.
    close(slave);
    const int64_t deadline = monotonic_ns() + int64_t{5000} * 1000000;
    char buffer[4096];
    for (ssize_t n; monotonic_ns() < deadline;) {
        n = read(master, buffer, sizeof buffer);
        if (n > 0) result.terminal.append(buffer, size_t(n));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: the program has gone
    }
    int status = 0;
    // If this call already collects the child, the next waitpid fails and leaves status as it is.
    // A killed child has no exit code, so exit_code stays -1.
    if (waitpid(pid, &status, WNOHANG) == 0) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    termios after{};
    tcgetattr(master, &after);
    result.settings_kept = settings_changes(before, after).empty();
    close(master);
    return result;
}

// ---- What /proc says of a process --------------------------------------------------

// Plain reads, no streams: a stream's buffer throws when a read of a
// vanished process's file fails.
std::string proc_file(pid_t pid, const std::string& name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0) text.clear();  // ESRCH: it ended while we read
            break;
        }
    }
    close(fd);
    return text;
}

std::string stat_fields(pid_t pid) {
    const std::string text = proc_file(pid, "stat");
    // The command name may itself hold blanks and parentheses, so the last ")" ends it: "7 (a) b)
    // S 1" gives "S 1".
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return "";
    return text.substr(name_end + 2);
}

char process_state(pid_t pid, pid_t* parent) {
    const std::string fields = stat_fields(pid);
    if (fields.size() < 3) return '?';
    if (parent) *parent = pid_t(std::atoi(fields.c_str() + 2));
    return fields[0];
}

double cpu_seconds(pid_t pid) {
    const std::string fields = stat_fields(pid);
    if (fields.empty()) return -1;
    const char* at = fields.c_str();
    // Eleven blanks lead from field 3 to field 14.
    for (int field = 3; field < 14; ++field) {  // fields starts at field 3
        at = strchr(at, ' ');
        if (at == nullptr) return -1;
        ++at;
    }
    char* end = nullptr;
    const double user = double(std::strtoull(at, &end, 10));
    // The first strtoull left end just behind field 14, so this one reads field 15.
    const double system = double(std::strtoull(end, nullptr, 10));
    return (user + system) / double(sysconf(_SC_CLK_TCK));
}

long controlling_terminal(pid_t pid) {
    const std::string fields = stat_fields(pid);
    const char* at = fields.c_str();
    for (int field = 3; field < 7 && at != nullptr; ++field) {
        at = strchr(at, ' ');
        if (at != nullptr) ++at;
    }
    return fields.empty() || at == nullptr ? -1 : std::atol(at);
}

long voluntary_switches(pid_t pid) {
    const std::string text = proc_file(pid, "status");
    // The newline keeps the label from matching inside "nonvoluntary_ctxt_switches:".
    const std::string label = "\nvoluntary_ctxt_switches:";
    const size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size());
}

pid_t child_of(pid_t parent) {
    pid_t child = -1;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        pid_t its_parent = 0;
        // Names that are not numbers, such as "self", give pid 0 and are passed over; a process
        // that ended since the listing gives '?'.
        if (pid > 0 && process_state(pid, &its_parent) != '?' && its_parent == parent) child = pid;
    }
    if (proc) closedir(proc);
    return child;
}

std::string fd_target(pid_t pid, int fd) {
    char target[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the length must come from its result.
    return n > 0 ? std::string(target, size_t(n)) : "";
}
