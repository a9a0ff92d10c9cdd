// Fds 0 to 2 made safe at start, and the one way a message reaches standard error.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/posix/identity.hpp"

/// Opens /dev/null onto each of fds 0, 1 and 2 that is closed, before anything else is opened.
void standard_fds_make_safe();
/// True when fd 1 was closed at start.
bool standard_output_was_closed();
/// Writes "NAME: message" and a line feed to standard error, at once, in one write.
void say(const char* message);
/// As say, for the lines at exit: only if standard error takes the line within a quarter of WAY_OUT_MS.
void say_without_waiting(const char* message);
/// The one message line being put together for say(), at most 255 bytes:
/// "--NAME=VALUE: " first, VALUE cut short and without control bytes; then
/// its parts, added in order.
void message_start_option(const char* name, std::string_view value);
/// Starts the message line with `first_part` instead.
void message_start(std::string_view first_part);
void message_add(std::string_view part);
void message_add_number(uint64_t n);
const char* message();
/// "--NAME=VALUE: a second --NAME (the first is --NAME=FIRST); see 'PROGRAM --help'", exit 2.
[[noreturn]] void refuse_second_option(const char* name, std::string_view value, std::string_view first);
