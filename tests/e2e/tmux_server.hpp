// A tmux server of a test's own, on a private socket and with no
// configuration file, and the small process helpers its tests share.
#pragma once

#include <functional>
#include <string>
#include <vector>

/// Runs argv[0] from PATH with standard input and error on /dev/null and
/// gives its standard output; `status` gets its wait status.
std::string run(const std::vector<std::string>& argv, int* status = nullptr);
/// The lines of `text`, blanks at their ends dropped.
std::vector<std::string> lines_of(const std::string& text);
/// Sleeps `ms` milliseconds.
void pause_ms(int ms);
/// Asks `done` every 20 ms until it holds or `deadline_ms` have passed; its last answer.
bool poll_until(const std::function<bool()>& done, int deadline_ms);

struct TmuxServer {
    std::string socket;  // empty until started

    /// True when a tmux binary runs here.
    static bool installed();
    /// Starts the server on a socket named after `name`, this process and a
    /// serial number, under LANG=C.UTF-8 and outside any other tmux; then runs
    /// `commands` (tmux commands, ";" between them) on it. True if tmux said yes.
    bool start(const std::string& name, const std::vector<std::string>& commands);
    /// Ends the server and removes the socket it leaves behind.
    void stop();
    /// Runs a tmux command on this server and gives its standard output.
    std::string tmux(std::vector<std::string> arguments, int* status = nullptr) const;
    /// The rows of the pane of session S, blanks at their ends dropped.
    std::vector<std::string> screen() const;
};
