/*
 * Keeps account of pulse lines between their making and their writing, so that the line at exit
 * can say how many were not written and why. Each pulse is numbered and its line queued in a ring;
 * the bytes reported as written are then taken off the front, line by line. A line counts as
 * written only once its line feed has gone. Losses go into separate counters by cause, and what is
 * still in the ring at exit is counted by its line feeds.
 */
#include "platform/core/stream_book.hpp"

#include <cerrno>

#include "platform/core/pulse_line.hpp"

void book_init(StreamBook& book, char* storage, size_t capacity) {
    book = {};
    ring_init(book.unsent, storage, capacity);
}

void book_pulse(StreamBook& book, int32_t tick) {
    // Counted before anything can fail: a lost pulse still uses up its number, and the total in
    // the exit line includes it.
    ++book.numbered;
    if (book.end_error != 0) {
        ++book.lost_to_end;
        return;
    }
    char line[PULSE_LINE_CAPACITY];
    const size_t length = pulse_line(book.numbered, tick, line);
    if (!ring_append(book.unsent, std::string_view(line, length))) ++book.lost_to_full_ring;
}

// Length includes the line feed. The ring's content may be split in two pieces, so a line can
// begin in the first and end in the second. Without a line feed the length is all that is unsent,
// and whole is false.
FirstLine book_first_line(const StreamBook& book) {
    const RingPieces pieces = ring_pieces(book.unsent);
    const size_t in_first = pieces.first.find('\n');
    if (in_first != std::string_view::npos) return {in_first + 1, true};
    const size_t in_second = pieces.second.find('\n');
    if (in_second != std::string_view::npos) return {pieces.first.size() + in_second + 1, true};
    return {book.unsent.length, false};
}

// A write may end anywhere in a line. With 6 bytes left of the first line and a count of 8, those
// 6 are consumed and line_part_written returns to 0, then the other 2 are recorded as the start of
// the next line.
void book_written(StreamBook& book, size_t count) {
    while (count > 0) {
        const FirstLine line = book_first_line(book);
        if (count < line.length || !line.whole) {
            ring_consume(book.unsent, count);
            book.line_part_written += count;
            return;
        }
        ring_consume(book.unsent, line.length);
        book.line_part_written = 0;
        count -= line.length;
    }
}

// The longest run of complete lines from the front that fits in limit bytes: with lines of 10 and
// 12 bytes and a limit of 15 it is 10. Returns 0 when not even the first line fits.
size_t book_whole_lines_within(const StreamBook& book, size_t limit) {
    const RingPieces pieces = ring_pieces(book.unsent);
    size_t whole = 0;
    for (size_t i = 0; i < limit && i < book.unsent.length; ++i) {
        const char byte = i < pieces.first.size() ? pieces.first[i] : pieces.second[i - pieces.first.size()];
        if (byte == '\n') whole = i + 1;
    }
    return whole;
}

void book_reader_left(StreamBook& book) {
    // Only a line cut in the middle is lost; its remainder is dropped so that the next bytes out
    // begin a line. Whole lines stay queued.
    if (book.line_part_written == 0) return;
    ring_consume(book.unsent, book_first_line(book).length);
    book.line_part_written = 0;
    ++book.lost_to_leaving_reader;
}

void book_end(StreamBook& book, int error) {
    book.end_error = error;
    // Counted before the ring is emptied. A half-written line still has its line feed here, so it
    // counts as one lost pulse.
    book.lost_to_end += ring_count(book.unsent, '\n');
    ring_consume(book.unsent, book.unsent.length);
    book.line_part_written = 0;
}

// ---- The line at exit ----------------------------------------------------------

// The line being written into the caller's room; what does not fit is left out.
struct Line {
    char* out;
    size_t length;
    const char* separator;  // before the next reason: a blank before the first, then a comma
};

static void add(Line& line, std::string_view part) {
    for (char byte : part)
        if (line.length < STREAM_EXIT_LINE_CAPACITY) line.out[line.length++] = byte;
}

static void add_number(Line& line, uint64_t n) {
    // Room for the 20 digits of 2^64 - 1; they are produced last digit first and added in reverse.
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) add(line, std::string_view(&digits[--count], 1));
}

static void add_part(Line& line, uint64_t count, std::string_view reason) {
    add(line, line.separator);
    line.separator = ", ";
    add_number(line, count);
    add(line, reason);
}

// Returns 0 when nothing was lost, otherwise the length of the text, which gets no NUL. With 3
// lost to the full ring and 2 left out of 1000: "5 of 1000 pulses not written: 3 because the 1 MiB
// buffer was full, 2 still buffered at exit".
size_t book_exit_line(const StreamBook& book, StillBuffered why, std::string_view error_text, char* out) {
    const uint64_t left = ring_count(book.unsent, '\n');  // a line half written counts as not written
    // A pipe's reader that went away ends the stream with EPIPE: its lines are the reader's.
    const bool reader_ended = book.end_error == EPIPE;
    const uint64_t lost_to_reader = book.lost_to_leaving_reader + (reader_ended ? book.lost_to_end : 0);
    const uint64_t lost_otherwise = reader_ended ? 0 : book.lost_to_end;
    const uint64_t lost = book.lost_to_full_ring + lost_to_reader + lost_otherwise + left;
    if (lost == 0) return 0;

    Line line{out, 0, " "};
    add_number(line, lost);
    add(line, " of ");
    add_number(line, book.numbered);
    add(line, " pulses not written:");
    if (book.lost_to_full_ring > 0) add_part(line, book.lost_to_full_ring, " because the 1 MiB buffer was full");
    if (lost_to_reader > 0) add_part(line, lost_to_reader, " because the reader went away");
    if (lost_otherwise > 0 && book.end_error == STREAM_REPLACED) {
        add_part(line, lost_otherwise, " because the FIFO was replaced by another file");
    } else if (lost_otherwise > 0) {
        add_part(line, lost_otherwise, " because of a write error (");
        add(line, error_text);
        add(line, ")");
    }
    if (left > 0) {
        add_part(line, left,
                 why == StillBuffered::WRITING       ? " still buffered at exit"
                 : why == StillBuffered::READER_GONE ? " still buffered at exit (the reader had gone)"
                                                     : " still buffered at exit (no reader came)");
    }
    return line.length;
}
