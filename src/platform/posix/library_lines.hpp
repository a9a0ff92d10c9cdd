// What a sound library prints. Standard error is the terminal: while a
// device is opened and checked, and from the program's start to the
// terminal's restore, it is a pipe of the program's own, which a library
// thread may write into at any time without waiting (what does not fit is
// dropped). In between, the other checks may still refuse the start on the
// real one.
#pragma once

#include <string_view>

/// Standard error into the pipe, made at the first call.
void library_lines_hold();
/// Standard error is the inherited one again; nothing when it is already.
void library_lines_give_back();
/// Gives standard error back, then passes on what the libraries printed,
/// each line (eight at most) as one of the program's own:
/// "NAME: --OPTION=VALUE: the sound library said: ...". The pipe is gone after.
void library_lines_pass_on(const char* option, std::string_view value);
