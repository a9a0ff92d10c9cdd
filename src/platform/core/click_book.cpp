/*
 * Keeps a ring of clicks from the moment a pulse is given a place in the sound until its last
 * frame has been played, and sorts each pulse into a count by how that went. Pulses enter through
 * click_book_pulse, are drawn into sample blocks by click_book_render and leave through
 * click_book_hear or click_book_give_up. Every change here keeps one sum: pulses equals at_place,
 * late, early, unplaced and not_heard plus the clicks still waiting. The second half turns those
 * counts into one line of text, cut to the caller's buffer.
 */
#include "platform/core/click_book.hpp"

#include <cstring>

#include "platform/core/option_words.hpp"

// Entry i counting from the oldest. i equal to count is the free slot behind the newest, which may
// be written only while count is below the capacity; in a full ring it would be the oldest entry
// again.
ClickPending& click_book_at(ClickBook& book, int i) {
    return book.pending[(book.first + i) % CLICK_BOOK_CAPACITY];
}

// Meaningful only while count is above 0.
static const ClickPending& oldest(const ClickBook& book) { return book.pending[book.first]; }

void click_book_pulse(ClickBook& book, ClickPlan& plan, const FrameClock& clock, int32_t tick,
                      int64_t tick_start_ns, int64_t first_free) {
    ++book.pulses;
    const ClickPlace placed = place_click(plan, clock, tick, tick_start_ns, first_free);
    if (placed.dropped || book.count == CLICK_BOOK_CAPACITY) {
        ++book.not_heard;
        return;
    }
    // Place of this pulse within its tick, from 0. It is read after place_click, which takes the
    // plan by reference, and kept so that click_book_place_again can work out the same place
    // later.
    const int64_t nth = placed.unplaced ? 0 : plan.pulses_of_tick - 1;
    click_book_at(book, book.count) = {placed.start, tick_start_ns, nth, placed.late_by,
                                       placed.unplaced};
    ++book.count;
}

// Counts as not heard at once, with no entry, so the sum of the counts still matches the pulses.
void click_book_pulse_unplayed(ClickBook& book) {
    ++book.pulses;
    ++book.not_heard;
}

// Leaves the book as it is: a click that straddles two blocks is drawn partly in each, so it must
// stay in the book until both are made.
void click_book_render(const ClickBook& book, int64_t first, int64_t count, int16_t* samples) {
    std::memset(samples, 0, size_t(count) * sizeof samples[0]);
    const int64_t end = first + count;
    for (int i = 0; i < book.count; ++i) {
        const int64_t start = book.pending[(book.first + i) % CLICK_BOOK_CAPACITY].start;
        // Entries lie in order of start, so no later one can reach this block either.
        if (start >= end) break;
        // The click is cut to the block. With first 100 and count 50, a click from frame 120 that
        // runs past the end fills samples 20 to 49; one that ended before frame 100 gets an empty
        // range.
        const int64_t from = start > first ? start : first;
        const int64_t to = start + CLICK_FRAMES < end ? start + CLICK_FRAMES : end;
        for (int64_t frame = from; frame < to; ++frame)
            samples[frame - first] = click_sample(frame - start);
    }
}

// Takes clicks from the front and stops at the first whose last frame is not yet both written and
// played.
void click_book_hear(ClickBook& book, int64_t written, int64_t played) {
    while (book.count > 0 && oldest(book).start + CLICK_FRAMES <= written &&
           oldest(book).start + CLICK_FRAMES <= played) {
        const ClickPending& click = oldest(book);
        // Tested first, because late_by is no measure for a click without a known place.
        if (click.unplaced) {
            ++book.unplaced;
        } else if (click.late_by * 1000 > CLICK_RATE) {  // more than a millisecond
            ++book.late;
            if (click.late_by > book.latest_by) book.latest_by = click.late_by;
        } else if (-click.late_by * 1000 > CLICK_RATE) {
            ++book.early;
            if (-click.late_by > book.earliest_by) book.earliest_by = -click.late_by;
        } else {
            ++book.at_place;
        }
        book.first = (book.first + 1) % CLICK_BOOK_CAPACITY;
        --book.count;
    }
}

// The finished clicks are sorted first; otherwise they too would go down as not heard.
void click_book_give_up(ClickBook& book, int64_t written, int64_t played) {
    click_book_hear(book, written, played);
    book.not_heard += uint64_t(book.count);
    book.count = 0;
}

void click_book_underrun(ClickBook& book, int64_t written, int64_t played) {
    ++book.underruns;
    click_book_give_up(book, written, played);
}

// With 40 pulses and 3 still waiting this notes 37. After click_book_give_up nothing waits, and
// the full 40 would be noted instead.
void click_book_stop(ClickBook& book) {
    book.pulses_at_stop = book.pulses - uint64_t(book.count);  // the last one heard
}

// Clicks that start at or after `written` are placed anew; the rest keep their frames and get only
// a new late_by. Survivors are packed towards the front in the same pass, which is sound because
// kept never passes i and each entry is copied out before a slot is written.
void click_book_place_again(ClickBook& book, ClickPlan& plan, const FrameClock& clock,
                            int64_t written) {
    int kept = 0;
    // The old end belongs to places about to be given up; the loop builds it again from the oldest
    // click on.
    plan.end = 0;
    for (int i = 0; i < book.count; ++i) {
        ClickPending click = click_book_at(book, i);
        if (click.start >= written) {
            const ClickPlace placed =
                place_click_nth(plan, clock, click.tick_start_ns, click.nth, written);
            if (placed.dropped) {
                // Its slot is not kept, so the next survivor takes it and the pulse moves from
                // waiting to not heard.
                ++book.not_heard;
                continue;
            }
            click.start = placed.start;
            click.late_by = placed.late_by;
            click.unplaced = placed.unplaced;
        } else {
            // Handed over already: heard where the new line says, not at its place.
            plan.end = click.start + CLICK_FRAMES;
            if (!click.unplaced && frame_clock_ready(clock))
                click.late_by = click.start - (frame_clock_frame_at(
                                                   clock, click.tick_start_ns + plan.latency_ns) +
                                               click.nth * CLICK_FRAMES);
        }
        click_book_at(book, kept) = click;
        ++kept;
    }
    book.count = kept;
}

// ---- The text --------------------------------------------------------------------

namespace {

// Text added to a buffer of `capacity`, cut at capacity - 1 and NUL-terminated.
struct Text {
    char* out;
    size_t capacity, length;

    void add(const char* part) {
        for (; *part != '\0'; ++part)
            if (length + 1 < capacity) out[length++] = *part;
        if (capacity > 0) out[length] = '\0';
    }
    // Digits come out lowest first and are then turned round. The largest 64-bit number has 20
    // digits, which with the NUL fills the 21 bytes; the do loop makes 0 print as "0".
    void add_number(uint64_t n) {
        char digits[21];
        size_t count = 0;
        do {
            digits[count++] = char('0' + n % 10);
            n /= 10;
        } while (n != 0);
        char reversed[21];
        for (size_t i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
        reversed[count] = '\0';
        add(reversed);
    }
    // Milliseconds to a tenth, rounded up: "12.5".
    void add_ms(int64_t frames) {
        // Frames must not be negative. At a rate of 48000, 49 frames give 537999 / 48000 = 11
        // tenths, "1.1", so a click just over the millisecond limit does not read as 1.0.
        const int64_t tenths = (frames * 10000 + CLICK_RATE - 1) / CLICK_RATE;
        add_number(uint64_t(tenths / 10));
        add(".");
        add_number(uint64_t(tenths % 10));
    }
};

}  // namespace

// The error text, followed by what was said in brackets unless that is empty. Returns the length
// after any cut.
size_t click_reason(const char* error_text, const char* said, char* out, size_t capacity) {
    Text text{out, capacity, 0};
    if (capacity > 0) out[0] = '\0';
    text.add(error_text);
    if (said[0] == '\0') return text.length;
    char shown[CLICK_SAID_CAPACITY];
    printable_word(said, shown, sizeof shown);
    text.add(" (");
    text.add(shown);
    text.add(")");
    return text.length;
}

// Returns 0 and an empty text when there is nothing to report.
size_t click_book_summary(const ClickBook& book, const ClickEnd& end, char* out, size_t capacity) {
    Text text{out, capacity, 0};
    // The early return below adds no text, so the terminator has to be set here.
    if (capacity > 0) out[0] = '\0';
    // The clicks still waiting have their places after the end: they are not counted.
    if (!end.stopped &&
        book.late + book.early + book.unplaced + book.not_heard + book.underruns == 0 &&
        !end.never_steady)
        return 0;
    const char* separator = "";
    // Called before each part: puts "; " between parts and nothing before the first.
    const auto part = [&] {
        text.add(separator);
        separator = "; ";
    };
    // Builds for example "3 of 120 pulses were heard late"; n alone picks the singular or plural
    // wording.
    const auto count = [&](uint64_t n, const char* one, const char* more) {
        text.add_number(n);
        text.add(" of ");
        text.add_number(book.pulses);
        text.add(n == 1 ? one : more);
    };
    if (end.stopped) {
        part();
        text.add("the clicks stopped after pulse ");
        text.add_number(book.pulses_at_stop);
        text.add(" of ");
        text.add_number(book.pulses);
        text.add(": ");
        text.add(end.reason);
    }
    if (end.never_steady) {
        part();
        text.add("the device did not play steadily within 3 s of the start");
    }
    if (book.late > 0) {
        part();
        count(book.late, " pulse was heard late", " pulses were heard late");
        text.add(", by ");
        text.add_ms(book.latest_by);
        text.add(" ms at most");
    }
    if (book.early > 0) {
        part();
        count(book.early, " pulse was heard early", " pulses were heard early");
        text.add(", by ");
        text.add_ms(book.earliest_by);
        text.add(" ms at most (the device's delay shrank)");
    }
    if (book.unplaced > 0) {
        part();
        count(book.unplaced, " pulse came before the device played: when it was heard is not known",
              " pulses came before the device played: when they were heard is not known");
    }
    if (book.not_heard > 0) {
        part();
        count(book.not_heard, " pulse was not heard", " pulses were not heard");
    }
    if (book.underruns > 0) {
        part();
        text.add("the device started again ");
        text.add_number(book.underruns);
        text.add(book.underruns == 1 ? " time" : " times");
        text.add(" (an underrun, or the program was stopped)");
    }
    return text.length;
}
