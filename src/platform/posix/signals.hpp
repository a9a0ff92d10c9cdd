// The signal handlers, which only note, and the wake-up pipe they write to.
#pragma once

#include <csignal>

#include "platform/posix/wait_source.hpp"

/// The handlers that note signals, and the wake-up pipe. A signal ignored at
/// start stays ignored; SIGPIPE and SIGXFSZ are ignored.
void signals_install();
/// Installs `handler` for the fault signals (SIGSEGV, SIGBUS, SIGILL,
/// SIGABRT, SIGFPE) that were not ignored at start.
void signals_install_fault_handler(void (*handler)(int, siginfo_t*, void*));
/// Notes `signal` as the ending signal, as its handler would. Safe in a handler.
void signals_note_ending(int signal);
/// Puts back the default action of `signal` and unblocks it: for a raise that ends or stops.
void signals_take_default(int signal);
/// Notes `signal` again after signals_take_default.
void signals_note_again(int signal);
/// Read end of the pipe that every noted signal writes a byte to.
int signals_wake_fd();
/// Empties the wake-up pipe.
void signals_drain();
/// For the wait: the wake-up pipe, emptied once it woke the wait.
extern const WaitSource signals_wait_source;
/// True when some signal is noted and not yet acted on (Ctrl-Break included).
bool signals_noted();
/// Ctrl-Break is noted; it stays noted, since the program ends on it.
bool signals_break_noted();
/// The signal that ends the program; 0 while none is noted.
int signals_ending();
/// True from a SIGCONT, SIGTTIN or SIGTTOU until job control takes the note.
bool signals_owner_in_question();
/// Each takes its note: true when it was there.
bool signals_take_stop();
bool signals_take_resize();
bool signals_take_owner_question();
