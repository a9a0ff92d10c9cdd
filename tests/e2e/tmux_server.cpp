/*
 * Drives a private tmux server by running the tmux client once per command and reading what it
 * prints. Everything goes through run, which forks, executes and collects the output; the server's
 * methods add the options that select its socket. start has to come first, since it picks the
 * socket name the other calls use.
 */
#include "tmux_server.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

std::string run(const std::vector<std::string>& argv, int* status) {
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
    // While the parent holds a writing end, the read loop below never sees the end of the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int s = 0;
    // Waiting comes after reading: a child with more output than the pipe holds would otherwise
    // block for good.
    waitpid(pid, &s, 0);
    if (status) *status = s;
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t last = line.find_last_not_of(' ');
        // A row of blanks only becomes empty but stays in the list: "a \n\nb" gives "a", "", "b".
        line.erase(last == std::string::npos ? 0 : last + 1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

void pause_ms(int ms) {
    timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

bool poll_until(const std::function<bool()>& done, int deadline_ms) {
    // Only the pauses are counted: 5000 allows 250 of them, with the time spent in `done` on top.
    for (int waited = 0; waited < deadline_ms; waited += 20) {
        if (done()) return true;
        pause_ms(20);
    }
    return done();
}

bool TmuxServer::installed() {
    int status = 0;
    run({"tmux", "-V"}, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool TmuxServer::start(const std::string& name, const std::vector<std::string>& commands) {
    static int serial = 0;
    socket = "pulsegen-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("TMUX");
    int status = 0;
    tmux(commands, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void TmuxServer::stop() {
    if (socket.empty()) return;
    // Only a running server can tell its socket path, so ask before killing it.
    std::string path = tmux({"display", "-p", "#{socket_path}"});
    tmux({"kill-server"});
    if (!path.empty()) path.pop_back();       // the line feed
    if (!path.empty()) unlink(path.c_str());  // the server leaves it behind
    socket.clear();
}

std::string TmuxServer::tmux(std::vector<std::string> arguments, int* status) const {
    // Options go before the command name; tmux reads what follows it as the command's own
    // arguments.
    arguments.insert(arguments.begin(), {"tmux", "-u", "-L", socket, "-f", "/dev/null"});
    return run(arguments, status);
}

std::vector<std::string> TmuxServer::screen() const {
    return lines_of(tmux({"capture-pane", "-p", "-t", "S"}));
}
