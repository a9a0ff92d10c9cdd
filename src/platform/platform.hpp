// The services the program takes from its surroundings: console, keyboard,
// tick clock, pulses and process. The program's modules include only this
// header of the platform; the binaries link the terminal implementation, the
// tests a fake with the same names.
//
// An output statement is a run of console writes closed by end_statement().
// The screen shows a statement's text when the statement ends, and a noted
// Ctrl-Break takes effect there ("^C", line break, exit code 255).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/run_error.hpp"
#include "real6/real6.hpp"

// ---- Start-up ------------------------------------------------------------
/// Readies the console and keyboard and notes the command line; called once,
/// before anything else of the program runs.
void platform_start_up(int argc, char** argv);

// ---- Console (columns and rows count from 1; texts are code page 866) ----
/// Blanks the whole screen; cursor to column 1, row 1.
void clear_screen();
/// Moves the cursor; a position outside the screen leaves it where it is.
void go_to(int column, int row);
/// Places each byte at the cursor and moves right; after the last column
/// continues on the next row, and below the bottom row scrolls up by one.
void write_text(std::string_view cp866_text);
void write_char(char cp866_byte);
/// Signed decimal, "-" before negative values, no blanks.
void write_integer(int32_t n);
/// x in fixed notation with `decimals` digits after the point, blanks in
/// front up to `width` characters (see fixed_text in real6.hpp).
void write_fixed(Extended x, int width, int decimals);
/// Blanks from the cursor to the end of its row; the cursor stays.
void clear_to_row_end();
/// Carriage return and line feed: column 1 of the next row (scrolling at the bottom).
void end_line();
/// Ends an output statement: its text goes to the screen, then a noted
/// Ctrl-Break is acted on. The output check that follows never fails.
void end_statement();

// ---- Keyboard (PC key bytes: a key without a character code is 0, then its scan code) --
/// True when a key byte is waiting (the held second byte of a two-byte key
/// included). Takes nothing and never acts on Ctrl-Break.
bool key_pressed();
/// Waits for a key byte and takes it; a noted Ctrl-Break ends the program here.
uint8_t read_key();

// ---- Clock ---------------------------------------------------------------
/// Timer ticks since start-up, 1193182/65536 a second (about 18.2065), never going back.
int32_t read_tick_count();

// ---- Pulses --------------------------------------------------------------
/// A pulse was emitted: called by emit_pulse once it has counted it. Its tick
/// is the value read_tick_count returned last. The terminal platform writes
/// it to the stream that --pulses names, if any, and never waits for that.
void pulse_emitted();
/// No pulse came of this generator step; the next falls due at `tick`
/// (ticks since start-up, beyond the 32-bit count if need be) unless a key
/// changes the speed first. Nothing else can change the program's state
/// before then, so the terminal platform sleeps until that tick's start.
void pulse_due_at(int64_t tick);

// ---- Process -------------------------------------------------------------
/// Number of command-line arguments, each split further at bytes 0 to 32.
int argument_count();
/// Argument i, counting from 1; past the count, the empty text.
std::string_view argument(int i);
/// Completes the console's output and ends the program with `code`.
[[noreturn]] void terminate(int code);
