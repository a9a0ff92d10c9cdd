// The books of the pulse stream: the lines not yet written, how much of the
// first of them is out, how many pulses were numbered, and how many of their
// lines were left out and why; and from these the line at exit that says
// how many were not written. No system call: the stream's writes report
// here what they wrote, and what ended the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/core/byte_ring.hpp"
#include "platform/core/platform_core.hpp"

/// Not an errno: PATH no longer names the FIFO that was checked.
constexpr int STREAM_REPLACED = -1;

struct StreamBook {
    ByteRing unsent;                  // the lines not yet written, oldest first; its front may be
                                      // a line part written (book_pulse adds, book_written takes)
    size_t line_part_written;         // bytes of the line at the ring's front already written:
                                      // 0 unless a write tore it (book_written, book_reader_left, book_end)
    uint64_t numbered;                // pulses numbered, the last line's number (book_pulse)
    uint64_t lost_to_full_ring;       // lines left out because the ring had no room (book_pulse)
    uint64_t lost_to_leaving_reader;  // lines a FIFO's reader left half read (book_reader_left)
    uint64_t lost_to_end;             // lines dropped by the end, and every pulse since (book_end, book_pulse)
    int end_error;                    // what ended the stream: an errno, EPIPE when its reader
                                      // went away, STREAM_REPLACED; 0 while it has not ended (book_end)
};

/// The first line waiting: its length, and whether its line feed is there yet.
struct FirstLine {
    size_t length;
    bool whole;
};

// ---- The lines ---------------------------------------------------------------

/// Empty books over `capacity` bytes of `storage` for the unsent lines.
void book_init(StreamBook& book, char* storage, size_t capacity);
/// Numbers the pulse of `tick` and adds its line to the unsent ones; a line
/// that finds no room is left out whole and counted, and so is every line
/// once the stream has ended.
void book_pulse(StreamBook& book, int32_t tick);
/// The first line waiting; {0, false} when none waits.
FirstLine book_first_line(const StreamBook& book);
/// Takes `count` written bytes off the front, keeping count of how much of
/// the line now at the front is out.
void book_written(StreamBook& book, size_t count);
/// How many bytes of the first `limit` waiting make whole lines: a write of
/// that many ends at a line feed. 0 when no line feed is among them.
size_t book_whole_lines_within(const StreamBook& book, size_t limit);

// ---- What was lost -----------------------------------------------------------

/// A FIFO's reader went away: the line it left half read is dropped and
/// counted, so that the next reader starts at a whole line.
void book_reader_left(StreamBook& book);
/// The stream ended with `error` (not 0): every line waiting, the torn one
/// too, is dropped and counted, and so is every pulse from now on.
void book_end(StreamBook& book, int error);

// ---- The line at exit --------------------------------------------------------

/// Why lines still waited at exit.
enum class StillBuffered {
    WRITING,         // the stream was open: its reader's side had no room for them
    READER_GONE,     // a FIFO waited for its next reader
    NO_READER_CAME,  // a FIFO that no reader ever opened
};

/// Room for the line at exit, more than a message line holds.
constexpr size_t STREAM_EXIT_LINE_CAPACITY = 256;

/// The line at exit after "--pulses=PATH: ", e.g. "3 of 40 pulses not written:
/// 1 because the 1 MiB buffer was full, 2 still buffered at exit", into `out`
/// (STREAM_EXIT_LINE_CAPACITY bytes, no NUL; longer lines are cut short);
/// returns its length, 0 when every pulse was written. A line half written
/// counts as not written. `error_text` names end_error when it is an errno.
size_t book_exit_line(const StreamBook& book, StillBuffered why, std::string_view error_text, char* out);
