/*
 * Drives a StreamBook, which keeps numbered pulse lines in a byte ring until they are written and
 * counts the pulses that never get out. A pulse appends a line, a write takes bytes off the front,
 * and a leaving reader or an ended stream drops lines and adds to its own counter; the exit line
 * reports those counters together with the lines still waiting. The fixture supplies a ring small
 * enough to fill with three lines. Most cases run twice, with the text in one piece and with it
 * split at the ring's end.
 */
#include "platform/core/stream_book.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Pulses at tick 0: each line is "N 0.000000\n", 11 bytes for N below 10.
const std::string LINES = "1 0.000000\n2 0.000000\n3 0.000000\n";

// Books over a ring of 40 bytes with a guard byte on each side, the first
// unsent line `offset` bytes into the storage: at 20 the second line runs
// round the ring's end.
struct StreamBooks : ::testing::Test {
    // 40 bytes of ring from index 1, with the guards at 0 and 41.
    char storage[42];
    StreamBook book;

    // The guards are set here alone. Later calls of book_init leave them as they are, so one check
    // at a test's end covers all its cases.
    void SetUp() override {
        std::fill(std::begin(storage), std::end(storage), '#');
        book_init(book, storage + 1, 40);
    }

    // The three lines of LINES, numbered as pulses, starting at `offset`.
    void three_lines_at(size_t offset) {
        // Starting afresh sets the numbering and the counters back, so each case gets pulses 1 to
        // 3 whatever the case before it did.
        book_init(book, storage + 1, 40);
        if (offset > 0) {
            ASSERT_TRUE(ring_append(book.unsent, std::string(offset, 'x')));
            ring_consume(book.unsent, offset - 1);  // one byte left, so the ring does not start again at 0
        }
        // With offset 20 the 33 bytes take indexes 20 to 39 and then 0 to 12; the second line has
        // 9 bytes before the end and 2 after it.
        for (int i = 0; i < 3; ++i) book_pulse(book, 0);
        // Takes the filler byte off the ring directly. book_written would count it as part of a
        // line already out.
        if (offset > 0) ring_consume(book.unsent, 1);
        ASSERT_EQ(waiting(), LINES);
        ASSERT_EQ(ring_pieces(book.unsent).second.empty(), offset == 0);
    }

    // Joins the two pieces in order, so that a test sees the same text wherever the ring wraps.
    std::string waiting() const {
        const RingPieces pieces = ring_pieces(book.unsent);
        return std::string(pieces.first) + std::string(pieces.second);
    }

    void expect_guards_intact() const {
        EXPECT_EQ(storage[0], '#');
        EXPECT_EQ(storage[41], '#');
    }
};

const size_t OFFSETS[] = {0, 20};

TEST_F(StreamBooks, PulsesAreNumberedAndALineWithoutRoomIsLeftOutWhole) {
    // Three lines take 33 of the 40 bytes. The fourth pulse still uses up its number, though no
    // part of its line is stored.
    for (int i = 0; i < 4; ++i) book_pulse(book, 18);  // 11 bytes each: the fourth finds 7
    EXPECT_EQ(waiting(), "1 0.988657\n2 0.988657\n3 0.988657\n");
    EXPECT_EQ(book.numbered, 4u);
    EXPECT_EQ(book.lost_to_full_ring, 1u);
    // Frees one line's room, 18 bytes in all, so pulse 5 fits while number 4 stays missing.
    book_written(book, 11);
    book_pulse(book, 36);  // the numbers show the gap
    EXPECT_EQ(waiting(), "2 0.988657\n3 0.988657\n5 1.977314\n");
    EXPECT_EQ(book.numbered, 5u);
    EXPECT_EQ(book.lost_to_full_ring, 1u);
    EXPECT_EQ(book.lost_to_end, 0u);
    expect_guards_intact();
}

TEST_F(StreamBooks, WritesTakeBytesOffAndCountThePartOfTheFrontLineOut) {
    // part_written counts the bytes out since the last line feed, not since the last write: {5,
    // 10} makes 15, less the first line's 11, so 4.
    struct Case {
        std::vector<size_t> writes;
        const char* waiting;
        size_t part_written;
    };
    const Case cases[] = {
        {{}, "1 0.000000\n2 0.000000\n3 0.000000\n", 0},
        {{5}, "00000\n2 0.000000\n3 0.000000\n", 5},
        {{10}, "\n2 0.000000\n3 0.000000\n", 10},
        {{11}, "2 0.000000\n3 0.000000\n", 0},
        {{12}, " 0.000000\n3 0.000000\n", 1},
        {{5, 6}, "2 0.000000\n3 0.000000\n", 0},
        {{5, 10}, "000000\n3 0.000000\n", 4},     // the rest of one line and part of the next
        {{3, 3, 3}, "0\n2 0.000000\n3 0.000000\n", 9},
        {{30}, "00\n", 8},
        {{33}, "", 0},
        {{20, 13}, "", 0},
    };
    for (size_t offset : OFFSETS) {
        for (const Case& c : cases) {
            three_lines_at(offset);
            for (size_t count : c.writes) book_written(book, count);
            EXPECT_EQ(waiting(), c.waiting) << "offset " << offset << ", " << c.writes.size() << " writes";
            EXPECT_EQ(book.line_part_written, c.part_written) << "offset " << offset << ", " << c.waiting;
        }
    }
    expect_guards_intact();
}

TEST_F(StreamBooks, TheFirstLineIsFoundInEitherPieceAndMayLackItsLineFeed) {
    // The length is that of what remains of the front line, line feed included: after 15 bytes, 4
    // of the second line are out and 7 remain. whole is false for an empty ring as well as for a
    // line without its feed.
    struct Case {
        size_t written;
        FirstLine line;
    };
    const Case cases[] = {
        {0, {11, true}}, {5, {6, true}}, {11, {11, true}}, {15, {7, true}}, {22, {11, true}}, {33, {0, false}},
    };
    for (size_t offset : OFFSETS) {
        for (const Case& c : cases) {
            three_lines_at(offset);
            book_written(book, c.written);
            const FirstLine line = book_first_line(book);
            EXPECT_EQ(line.length, c.line.length) << "offset " << offset << ", written " << c.written;
            EXPECT_EQ(line.whole, c.line.whole) << "offset " << offset << ", written " << c.written;
        }
    }
    // The last case has written all 33 bytes, so the four appended next are the ring's whole
    // content.
    ring_consume(book.unsent, 40);
    ASSERT_TRUE(ring_append(book.unsent, "12 3"));  // no line feed yet
    EXPECT_EQ(book_first_line(book).length, 4u);
    EXPECT_FALSE(book_first_line(book).whole);
}

TEST_F(StreamBooks, WholeLinesWithinALimitEndAtTheLastLineFeedInIt) {
    // limit is in bytes from the front of what waits. After 5 bytes, 6 remain of the first line: a
    // limit of 16 gives 6, and 17 gives 6 + 11.
    struct Case {
        size_t written;
        size_t limit;
        size_t whole;
    };
    const Case cases[] = {
        {0, 0, 0},   {0, 10, 0},  {0, 11, 11}, {0, 12, 11}, {0, 21, 11},  {0, 22, 22},
        {0, 33, 33}, {0, 4096, 33},
        {5, 5, 0},   {5, 6, 6},   {5, 16, 6},  {5, 17, 17}, {5, 4096, 28},  // after a torn line
        {33, 4096, 0},
    };
    for (size_t offset : OFFSETS) {
        for (const Case& c : cases) {
            three_lines_at(offset);
            book_written(book, c.written);
            EXPECT_EQ(book_whole_lines_within(book, c.limit), c.whole)
                << "offset " << offset << ", written " << c.written << ", limit " << c.limit;
        }
    }
}

TEST_F(StreamBooks, AReaderLeavingDropsTheLineItHadHalfAndCountsIt) {
    // A line torn by the reader is dropped with its unsent rest, so what waits starts at a line's
    // beginning. At 16, the first line is out and the second is lost: count 1.
    struct Case {
        size_t written;
        const char* waiting;
        uint64_t lost;
    };
    const Case cases[] = {
        {0, "1 0.000000\n2 0.000000\n3 0.000000\n", 0},  // it left at a line's end
        {5, "2 0.000000\n3 0.000000\n", 1},
        {10, "2 0.000000\n3 0.000000\n", 1},
        {11, "2 0.000000\n3 0.000000\n", 0},
        {16, "3 0.000000\n", 1},  // across the ring's end at offset 20
    };
    for (size_t offset : OFFSETS) {
        for (const Case& c : cases) {
            three_lines_at(offset);
            book_written(book, c.written);
            book_reader_left(book);
            EXPECT_EQ(waiting(), c.waiting) << "offset " << offset << ", written " << c.written;
            EXPECT_EQ(book.lost_to_leaving_reader, c.lost) << "offset " << offset << ", written " << c.written;
            EXPECT_EQ(book.line_part_written, 0u);
            EXPECT_EQ(book.lost_to_end, 0u);
        }
    }
}

TEST_F(StreamBooks, TheEndDropsEveryLineTheTornOneTooAndEveryPulseAfter) {
    // A torn line counts as dropped, a finished one does not: after 5 bytes all three are lost,
    // after 11 only two.
    struct Case {
        size_t written;
        uint64_t dropped;
    };
    const Case cases[] = {{0, 3}, {5, 3}, {11, 2}, {30, 1}, {33, 0}};
    for (size_t offset : OFFSETS) {
        for (const Case& c : cases) {
            three_lines_at(offset);
            book_written(book, c.written);
            book_end(book, ENOSPC);
            EXPECT_EQ(waiting(), "") << "written " << c.written;
            EXPECT_EQ(book.line_part_written, 0u);
            EXPECT_EQ(book.lost_to_end, c.dropped) << "written " << c.written;
            EXPECT_EQ(book.end_error, ENOSPC);
            // After the end a pulse is still numbered but goes straight to lost_to_end, even
            // though the ring has room; hence 3 + 2 numbered.
            book_pulse(book, 0);
            book_pulse(book, 0);
            EXPECT_EQ(waiting(), "");
            EXPECT_EQ(book.numbered, 5u);
            EXPECT_EQ(book.lost_to_end, c.dropped + 2) << "written " << c.written;
            EXPECT_EQ(book.lost_to_full_ring, 0u);
        }
    }
}

TEST_F(StreamBooks, TheLineAtExitSaysHowManyWereNotWrittenAndWhy) {
    // The first number in the line is the sum of the three counters and the lines left, as in 4 +
    // 1 + 2 = 7. With EPIPE as the end's error, its losses join those of the leaving reader: 1 + 5
    // = 6. The largest case adds up to exactly 2^64 - 1.
    struct Case {
        uint64_t numbered, full_ring, leaving_reader, end;
        int end_error;
        size_t left;       // lines still in the ring
        size_t written;    // bytes of them written
        StillBuffered why;
        const char* line;  // "" for none
    };
    const StillBuffered WRITING = StillBuffered::WRITING;
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0, WRITING, ""},
        {9, 0, 0, 0, 0, 0, 0, WRITING, ""},
        {9, 0, 0, 0, EPIPE, 0, 0, WRITING, ""},  // ended after the last line went out
        {9, 0, 0, 0, 0, 2, 0, WRITING, "2 of 9 pulses not written: 2 still buffered at exit"},
        {9, 0, 0, 0, 0, 2, 5, WRITING, "2 of 9 pulses not written: 2 still buffered at exit"},  // one torn
        {9, 0, 0, 0, 0, 3, 0, StillBuffered::READER_GONE,
         "3 of 9 pulses not written: 3 still buffered at exit (the reader had gone)"},
        {9, 0, 0, 0, 0, 1, 0, StillBuffered::NO_READER_CAME,
         "1 of 9 pulses not written: 1 still buffered at exit (no reader came)"},
        {9, 4, 0, 0, 0, 0, 0, WRITING, "4 of 9 pulses not written: 4 because the 1 MiB buffer was full"},
        {9, 0, 2, 0, 0, 0, 0, WRITING, "2 of 9 pulses not written: 2 because the reader went away"},
        {9, 0, 1, 5, EPIPE, 0, 0, WRITING, "6 of 9 pulses not written: 6 because the reader went away"},
        {9, 0, 0, 5, STREAM_REPLACED, 0, 0, WRITING,
         "5 of 9 pulses not written: 5 because the FIFO was replaced by another file"},
        {9, 0, 0, 5, ENOSPC, 0, 0, WRITING,
         "5 of 9 pulses not written: 5 because of a write error (No space left on device)"},
        {9, 0, 0, 0, ENOSPC, 0, 0, WRITING, ""},
        {20, 1, 2, 3, ENOSPC, 0, 0, WRITING,
         "6 of 20 pulses not written: 1 because the 1 MiB buffer was full, 2 because the reader went away, "
         "3 because of a write error (No space left on device)"},
        {20, 4, 1, 0, 0, 2, 3, StillBuffered::READER_GONE,
         "7 of 20 pulses not written: 4 because the 1 MiB buffer was full, 1 because the reader went away, "
         "2 still buffered at exit (the reader had gone)"},
        {18446744073709551615u, 18446744073709551612u, 0, 0, 0, 3, 0, WRITING,
         "18446744073709551615 of 18446744073709551615 pulses not written: "
         "18446744073709551612 because the 1 MiB buffer was full, 3 still buffered at exit"},
    };
    for (const Case& c : cases) {
        book_init(book, storage + 1, 40);
        // Real pulses fill the ring, since the lines left are counted from its content; it holds
        // at most three.
        for (size_t i = 0; i < c.left; ++i) book_pulse(book, 0);
        book_written(book, c.written);
        // Set after the pulses, because book_pulse itself raises numbered and would spoil the
        // figures.
        book.numbered = c.numbered;
        book.lost_to_full_ring = c.full_ring;
        book.lost_to_leaving_reader = c.leaving_reader;
        book.lost_to_end = c.end;
        book.end_error = c.end_error;
        char out[STREAM_EXIT_LINE_CAPACITY + 8];
        std::fill(std::begin(out), std::end(out), '#');
        // The error's wording is passed in by the caller; it shows up just in the rows whose end
        // is a write error.
        const size_t length = book_exit_line(book, c.why, "No space left on device", out);
        EXPECT_EQ(std::string(out, length), c.line);
        EXPECT_EQ(out[STREAM_EXIT_LINE_CAPACITY], '#');
    }
}

TEST_F(StreamBooks, ALineAtExitTooLongForItsRoomIsCutShort) {
    book.numbered = 7;
    book.lost_to_end = 7;
    book.end_error = EIO;
    char out[STREAM_EXIT_LINE_CAPACITY + 8];
    std::fill(std::begin(out), std::end(out), '#');
    const size_t length = book_exit_line(book, StillBuffered::WRITING, std::string(400, 'e'), out);
    // A full line uses the whole capacity and the byte after it stays '#', so there is no closing
    // zero: the text has to be read by its length.
    ASSERT_EQ(length, STREAM_EXIT_LINE_CAPACITY);
    const std::string start = "7 of 7 pulses not written: 7 because of a write error (";
    // The cut falls inside the error text, so the closing parenthesis is lost too.
    EXPECT_EQ(std::string(out, length), start + std::string(STREAM_EXIT_LINE_CAPACITY - start.size(), 'e'));
    EXPECT_EQ(out[STREAM_EXIT_LINE_CAPACITY], '#');
}

}  // namespace
