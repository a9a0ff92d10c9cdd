// What /proc says of a process, for the end-to-end tests. A process may end
// between any two looks, even in the middle of one: a process that has gone
// is an answer ('?', -1, empty), never an exception. Plain reads, no streams:
// a stream's buffer throws when a read of a vanished process's file fails.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

/// The whole of /proc/PID/NAME; empty when the process (or the file) is gone.
inline std::string proc_file(pid_t pid, const char* name) {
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

/// The fields of /proc/PID/stat after the command name: field 3 (the state) first.
inline std::string stat_fields(pid_t pid) {
    const std::string text = proc_file(pid, "stat");
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return "";
    return text.substr(name_end + 2);
}

/// The state letter ('R', 'S', 'T' when stopped, 'Z'...), '?' when there is no
/// such process; `parent` gets the parent's pid when there is.
inline char process_state(pid_t pid, pid_t* parent = nullptr) {
    const std::string fields = stat_fields(pid);
    if (fields.size() < 3) return '?';
    if (parent) *parent = pid_t(std::atoi(fields.c_str() + 2));
    return fields[0];
}

/// User and system time in seconds (fields 14 and 15 of stat); -1 when gone.
inline double cpu_seconds(pid_t pid) {
    const std::string fields = stat_fields(pid);
    if (fields.empty()) return -1;
    const char* at = fields.c_str();
    for (int field = 3; field < 14; ++field) {  // fields starts at field 3
        at = strchr(at, ' ');
        if (at == nullptr) return -1;
        ++at;
    }
    char* end = nullptr;
    const double user = double(std::strtoull(at, &end, 10));
    const double system = double(std::strtoull(end, nullptr, 10));
    return (user + system) / double(sysconf(_SC_CLK_TCK));
}

/// The device number of its controlling terminal (field 7 of stat), 0 for
/// none; -1 when gone.
inline long controlling_terminal(pid_t pid) {
    const std::string fields = stat_fields(pid);
    const char* at = fields.c_str();
    for (int field = 3; field < 7 && at != nullptr; ++field) {
        at = strchr(at, ' ');
        if (at != nullptr) ++at;
    }
    return fields.empty() || at == nullptr ? -1 : std::atol(at);
}

/// Voluntary context switches so far (how often it went to sleep); -1 when gone.
inline long voluntary_switches(pid_t pid) {
    const std::string text = proc_file(pid, "status");
    const std::string label = "\nvoluntary_ctxt_switches:";
    const size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size());
}

/// A child of `parent` (the last found, for a parent with one child); -1 if none.
inline pid_t child_of(pid_t parent) {
    pid_t child = -1;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        pid_t its_parent = 0;
        if (pid > 0 && process_state(pid, &its_parent) != '?' && its_parent == parent) child = pid;
    }
    if (proc) closedir(proc);
    return child;
}
