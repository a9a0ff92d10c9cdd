/*
 * Runs a program on a pseudo-terminal and feeds what it writes there to a libvterm emulator, whose
 * screen can then be read as text. pty_start forks the child and makes the emulator; after that,
 * output moves only when pty_pump runs, which reads the master and the standard output pipe and
 * then looks whether the child has ended. wait_for pumps until a condition holds or its time is
 * up. Input goes through the emulator's callback for keys, or straight to the master in
 * send_bytes. The state is kept in PtyTerminal, where -1 marks a descriptor that is not open.
 */
#include "pty_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, so that the product is computed in 64 bits whatever the
    // width of time_t.
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The read loops here drain a descriptor until EAGAIN; on a blocking one they would hang after the
// last byte.
static void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Writes all of `bytes`, waiting for room when the pty's buffer is full.
// Only for short writes (the emulator's answers and keys): it does not read
// meanwhile, since it may run inside vterm_input_write.
static void write_all(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            // After a second without room, or on a failed poll, the rest of the bytes is dropped,
            // so a child that does not read cannot hold the caller for good.
            if (poll(&p, 1, 1000) <= 0) return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the child is gone; what it has not read no longer matters
        }
    }
}

// Gets both the bytes of pressed keys and the emulator's answers to queries. `user` is the address
// pty_start registered, so the PtyTerminal must stay where it is while its emulator lives. After
// hang_up the bytes are dropped.
static void forward_to_child(const char* bytes, size_t length, void* user) {
    auto* t = static_cast<PtyTerminal*>(user);
    if (t->master >= 0) write_all(t->master, bytes, length);
}

[[noreturn]] static void exec_child(int slave, int stdout_write, const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    const PtyOptions& options) {
    if (login_tty(slave) != 0) _exit(126);  // new session, slave as controlling terminal and 0, 1, 2
    if (stdout_write >= 0) dup2(stdout_write, STDOUT_FILENO);
    // By now login_tty has replaced 0, 1 and 2, so a number below 3 given here means the child's
    // descriptor, not the harness's. This must come before close_range, which closes the sources
    // of these copies.
    for (int fd = 0; fd < 3; ++fd) {
        if (options.standard_fds[fd] == CLOSED_FD) close(fd);
        if (options.standard_fds[fd] >= 0 && dup2(options.standard_fds[fd], fd) != fd) _exit(126);
    }
    // Nothing of the harness's leaks into the child: whatever it holds above 2, it opened itself.
    close_range(3, ~0U, 0);
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    // LC_ALL and LC_CTYPE take precedence over LANG, so one inherited from the caller would undo
    // the line above.
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    unsetenv("TMUX");
    // A signal mask and ignored signals survive execv, so without this reset the child would
    // inherit those of the harness.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGWINCH, SIGPIPE, SIGTSTP, SIGCONT})
        signal(sig, SIG_DFL);
    signal(SIGHUP, options.ignore_hangup ? SIG_IGN : SIG_DFL);
    for (int sig : options.ignored_signals) signal(sig, SIG_IGN);
    // Runs last, so it can override the environment and signals set above: the KOI8-R test sets
    // LC_ALL here.
    if (options.before_exec) options.before_exec();

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and the unflushed stdio buffers
    // that fork copied from the harness.
    _exit(127);
}

// May be called ahead of pty_start, which then keeps this pair. Both calls need the same rows and
// columns: the terminal takes its size here, the emulator in pty_start.
bool pty_open(PtyTerminal& t, const PtyOptions& options) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(options.rows);
    size.ws_col = static_cast<unsigned short>(options.columns);
    if (openpty(&t.master, &t.slave, nullptr, nullptr, &size) != 0) return false;
    fcntl(t.master, F_SETFD, FD_CLOEXEC);
    fcntl(t.slave, F_SETFD, FD_CLOEXEC);
    tcgetattr(t.master, &t.settings_at_start);
    return true;
}

bool pty_start(PtyTerminal& t, const std::string& program,
               const std::vector<std::string>& arguments, const PtyOptions& options) {
    if (t.master < 0 && !pty_open(t, options)) return false;
    int out[2] = {-1, -1};
    // Without a pipe both ends stay -1, and wait_for_exit counts standard output as ended from the
    // start.
    if (options.standard_fds[1] == DEFAULT_FD && pipe(out) != 0) return false;

    t.pid = fork();
    if (t.pid < 0) return false;
    if (t.pid == 0) {
        close(t.master);
        close(out[0]);
        exec_child(t.slave, out[1], program, arguments, options);
    }
    close(t.slave);  // so that the master reads EIO once the child has gone
    t.slave = -1;
    // While the parent held this copy of the write end, the pipe would never reach end of file and
    // wait_for_exit would run to its deadline.
    if (out[1] >= 0) close(out[1]);
    t.stdout_pipe = out[0];
    set_nonblocking(t.master);
    if (t.stdout_pipe >= 0) set_nonblocking(t.stdout_pipe);

    // The child may be writing already; its output waits in the pty until the first pty_pump.
    t.vt = vterm_new(options.rows, options.columns);
    vterm_set_utf8(t.vt, 1);
    vterm_output_set_callback(t.vt, forward_to_child, &t);
    t.screen = vterm_obtain_screen(t.vt);
    vterm_screen_reset(t.screen, 1);
    return true;
}

static void read_master(PtyTerminal& t) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(t.master, buffer, sizeof buffer);
        if (n > 0) {
            // Bytes after an earlier EIO show that the slave has been opened again.
            t.output_ended = false;
            vterm_input_write(t.vt, buffer, static_cast<size_t>(n));
            t.bytes_received += static_cast<uint64_t>(n);
            vterm_screen_flush_damage(t.screen);
            if (t.on_output) t.on_output(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        t.output_ended = true;  // EIO (or end of file): the last holder of the slave has closed it
        return;
    }
}

static void read_standard_output(PtyTerminal& t) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(t.stdout_pipe, buffer, sizeof buffer);
        if (n > 0) {
            t.standard_output.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR)) continue;
        // End of file comes once every holder of the write end has closed it; the -1 takes the
        // pipe out of poll and tells wait_for_exit so.
        if (n == 0) {
            close(t.stdout_pipe);
            t.stdout_pipe = -1;
        }
        return;
    }
}

// The child is reaped after the reading, so `exited` can be set while its last output still waits;
// wait_for_exit therefore asks for the end of both streams too.
void pty_pump(PtyTerminal& t, int timeout_ms) {
    pollfd fds[2];
    int count = 0;
    int master_index = -1, stdout_index = -1;
    // An ended master is left out: poll would report its hangup at once each time and the waiting
    // would become a busy loop.
    if (t.master >= 0 && !t.output_ended) {
        master_index = count;
        fds[count++] = {t.master, POLLIN, 0};
    }
    if (t.stdout_pipe >= 0) {
        stdout_index = count;
        fds[count++] = {t.stdout_pipe, POLLIN, 0};
    }
    if (count > 0) {
        if (poll(fds, static_cast<nfds_t>(count), timeout_ms) > 0) {
            if (master_index >= 0 && fds[master_index].revents != 0) read_master(t);
            if (stdout_index >= 0 && fds[stdout_index].revents != 0) read_standard_output(t);
        }
    } else if (timeout_ms > 0 && !t.exited) {
        // Nothing left to read: only the child's end is awaited.
        timespec pause{0, static_cast<long>(timeout_ms < 5 ? timeout_ms : 5) * 1000000};
        nanosleep(&pause, nullptr);
    }
    // A child that closed every fd of the slave may open the terminal again
    // (/dev/tty): the master's EIO meant only that none was open just then.
    if (t.master >= 0 && t.output_ended && !t.exited) read_master(t);
    if (!t.exited && t.pid > 0) {
        int status = 0;
        rusage usage{};
        // WNOHANG gives 0 while the child runs. `exited` keeps a reaped pid from being waited for
        // again. For the time, 30000 us of user and 20000 us of system make 0.05 s.
        if (wait4(t.pid, &status, WNOHANG, &usage) == t.pid) {
            t.exited = true;
            t.wait_status = status;
            t.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        }
    }
}

bool wait_for(PtyTerminal& t, const std::function<bool()>& done, int deadline_ms) {
    const int64_t deadline = monotonic_ns() + int64_t{deadline_ms} * 1000000;
    for (;;) {
        if (done()) return true;
        // Rounds down, so less than a millisecond left counts as none; one last pump without
        // waiting and one last test follow.
        int64_t left_ms = (deadline - monotonic_ns()) / 1000000;
        if (left_ms <= 0) {
            pty_pump(t, 0);
            return done();
        }
        pty_pump(t, static_cast<int>(left_ms < 20 ? left_ms : 20));
    }
}

bool wait_for_exit(PtyTerminal& t, int deadline_ms) {
    return wait_for(
        t, [&] { return t.exited && (t.output_ended || t.master < 0) && t.stdout_pipe < 0; },
        deadline_ms);
}

// Has no deadline: when more is sent than the pty holds, the child must go on reading or end.
void send_bytes(PtyTerminal& t, std::string_view bytes) {
    while (!bytes.empty() && t.master >= 0) {
        ssize_t n = write(t.master, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pty_pump(t, 5);  // keep the child's output flowing so that it can go on reading
            if (t.exited) return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// The emulator encodes the key by the modes the program has set in it, and forward_to_child writes
// the result.
void send_key(PtyTerminal& t, VTermKey key, VTermModifier modifiers) {
    vterm_keyboard_key(t.vt, key, modifiers);
}

void resize(PtyTerminal& t, int rows, int columns) {
    vterm_set_size(t.vt, rows, columns);
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    // Makes the kernel send SIGWINCH to the foreground process group. Nothing is read before the
    // next pump, so the repaint meets an emulator already at the new size.
    ioctl(t.master, TIOCSWINSZ, &size);
}

// Closing the only master is the hangup itself: the kernel sends SIGHUP to the session leader,
// which login_tty made the child.
void hang_up(PtyTerminal& t) {
    if (t.master >= 0) close(t.master);
    t.master = -1;
}

// Each descriptor and pointer is reset once released, so a second call does nothing more. `exited`
// and the collected output stay readable; to start again, assign a fresh PtyTerminal first, as the
// tests do.
void pty_stop(PtyTerminal& t) {
    if (t.pid > 0 && !t.exited) {
        kill(t.pid, SIGKILL);
        waitpid(t.pid, &t.wait_status, 0);
        t.exited = true;
    }
    t.pid = -1;
    if (t.slave >= 0) close(t.slave);
    t.slave = -1;
    if (t.master >= 0) close(t.master);
    t.master = -1;
    if (t.stdout_pipe >= 0) close(t.stdout_pipe);
    t.stdout_pipe = -1;
    if (t.vt) vterm_free(t.vt);
    t.vt = nullptr;
    t.screen = nullptr;
}

static void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+0422 gives 0xC0 | 0x10 = 0xD0, then 0x80 | 0x22 = 0xA2.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Rows count from 1. One outside the screen gives the same empty text as a blank one, and trailing
// blanks are lost whether written or not.
std::string row_text(const PtyTerminal& t, int row) {
    int rows = 0, columns = 0;
    vterm_get_size(t.vt, &rows, &columns);
    std::string text;
    if (row < 1 || row > rows) return text;
    for (int column = 0; column < columns; ++column) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(t.screen, VTermPos{row - 1, column}, &cell);
        // 0 is an empty cell, -1 the second half of a wide character; both become a space, which
        // keeps later columns in place.
        if (cell.chars[0] == 0 || cell.chars[0] == static_cast<uint32_t>(-1)) {
            text += ' ';
            continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
            append_utf8(text, cell.chars[i]);
    }
    size_t end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string screen_dump(const PtyTerminal& t) {
    int rows = 0, columns = 0;
    vterm_get_size(t.vt, &rows, &columns);
    std::string dump;
    for (int row = 1; row <= rows; ++row) {
        char number[16];
        snprintf(number, sizeof number, "%2d|", row);
        dump += number;
        dump += row_text(t, row);
        dump += '\n';
    }
    dump += "cursor at column " + std::to_string(cursor_column(t)) + ", row " +
            std::to_string(cursor_row(t)) + "\n";
    return dump;
}

// Counts from 0; the two functions below add 1 to match the rows of row_text.
static VTermPos cursor(const PtyTerminal& t) {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(t.vt), &pos);
    return pos;
}

int cursor_column(const PtyTerminal& t) { return cursor(t).col + 1; }
int cursor_row(const PtyTerminal& t) { return cursor(t).row + 1; }

std::string settings_changes(const termios& before, const termios& after) {
    std::string changes;
    auto note = [&](bool same, const std::string& what) {
        if (!same) changes += what + "\n";
    };
    note(after.c_iflag == before.c_iflag, "input flags");
    note(after.c_oflag == before.c_oflag, "output flags");
    note(after.c_cflag == before.c_cflag, "control flags");
    note(after.c_lflag == before.c_lflag, "local flags");
    note(after.c_line == before.c_line, "line discipline");
    // The number reported is the index in c_cc: a changed VINTR shows as "control character 0" on
    // Linux.
    for (int i = 0; i < NCCS; ++i)
        note(after.c_cc[i] == before.c_cc[i], "control character " + std::to_string(i));
    note(cfgetispeed(&after) == cfgetispeed(&before), "input speed");
    note(cfgetospeed(&after) == cfgetospeed(&before), "output speed");
    return changes;
}

std::string settings_changed_since_start(const PtyTerminal& t) {
    termios now{};
    // On Linux the master gives the slave's settings, so this works after the child has ended, but
    // not after hang_up or pty_stop. The text returned then is not empty, so a test expecting ""
    // fails.
    if (tcgetattr(t.master, &now) != 0) return "settings unreadable\n";
    return settings_changes(t.settings_at_start, now);
}
