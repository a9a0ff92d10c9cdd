#include "platform/core/byte_ring.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A ring over 8 bytes with a guard byte on each side.
struct SmallRing : ::testing::Test {
    char storage[10];
    ByteRing ring;

    void SetUp() override {
        std::fill(std::begin(storage), std::end(storage), '#');
        ring_init(ring, storage + 1, 8);
    }

    std::string waiting() const {
        const RingPieces pieces = ring_pieces(ring);
        return std::string(pieces.first) + std::string(pieces.second);
    }

    void expect_guards_intact() const {
        EXPECT_EQ(storage[0], '#');
        EXPECT_EQ(storage[9], '#');
    }
};

TEST_F(SmallRing, TakesWhatFitsWholeAndRefusesTheRestWhole) {
    EXPECT_EQ(waiting(), "");
    EXPECT_TRUE(ring_append(ring, "abc"));
    EXPECT_TRUE(ring_append(ring, "defg"));
    EXPECT_FALSE(ring_append(ring, "hi"));  // one byte of room: nothing of it goes in
    EXPECT_EQ(waiting(), "abcdefg");
    EXPECT_TRUE(ring_append(ring, "h"));
    EXPECT_EQ(waiting(), "abcdefgh");
    EXPECT_FALSE(ring_append(ring, "i"));
    EXPECT_TRUE(ring_append(ring, ""));
    EXPECT_EQ(waiting(), "abcdefgh");
    expect_guards_intact();
}

TEST_F(SmallRing, BytesTakenMakeRoomAndTheRestWrapsRoundTheEnd) {
    ASSERT_TRUE(ring_append(ring, "abcdef"));
    ring_consume(ring, 4);
    EXPECT_EQ(waiting(), "ef");
    ASSERT_TRUE(ring_append(ring, "ghijkl"));  // 2 at the end of the storage, 4 from its front
    const RingPieces pieces = ring_pieces(ring);
    EXPECT_EQ(pieces.first, "efgh");
    EXPECT_EQ(pieces.second, "ijkl");
    EXPECT_FALSE(ring_append(ring, "mno"));
    ring_consume(ring, 5);  // into the second piece
    EXPECT_EQ(ring_pieces(ring).first, "jkl");
    EXPECT_EQ(ring_pieces(ring).second, "");
    ASSERT_TRUE(ring_append(ring, "mnopq"));
    EXPECT_EQ(waiting(), "jklmnopq");
    expect_guards_intact();
}

TEST_F(SmallRing, EmptiedItStartsAgainInOnePiece) {
    ASSERT_TRUE(ring_append(ring, "abcdef"));
    ring_consume(ring, 6);
    ASSERT_TRUE(ring_append(ring, "ghijklmn"));
    EXPECT_EQ(ring_pieces(ring).first, "ghijklmn");
    EXPECT_EQ(ring_pieces(ring).second, "");
    ring_consume(ring, 100);  // more than waits: all
    EXPECT_EQ(waiting(), "");
    EXPECT_TRUE(ring_append(ring, "12345678"));
    expect_guards_intact();
}

TEST_F(SmallRing, CountsAByteInBothPieces) {
    ASSERT_TRUE(ring_append(ring, "a\nb\nc\n"));
    ring_consume(ring, 2);
    ASSERT_TRUE(ring_append(ring, "d\ne\n"));  // wraps
    EXPECT_EQ(waiting(), "b\nc\nd\ne\n");
    EXPECT_FALSE(ring_pieces(ring).second.empty());
    EXPECT_EQ(ring_count(ring, '\n'), 4u);
    ring_consume(ring, 3);  // part of a line taken: its line feed still waits
    EXPECT_EQ(ring_count(ring, '\n'), 3u);
}

// A megabyte of lines through a ring of 1 MiB, taken in odd amounts: what
// comes out is what went in, in order, and a line that finds no room is left
// out whole.
TEST(ByteRing, AMebibyteOfLinesComesOutInOrderWithRefusedLinesLeftOutWhole) {
    constexpr size_t CAPACITY = size_t(1) << 20;
    static char storage[CAPACITY];
    ByteRing ring;
    ring_init(ring, storage, CAPACITY);
    std::string expected, taken;
    uint64_t refused = 0;
    for (uint64_t n = 1; n <= 400000; ++n) {
        const std::string line = std::to_string(n) + " x\n";
        if (ring_append(ring, line)) {
            expected += line;
        } else {
            ++refused;
        }
        if (n % 3 == 0) {  // the reader takes less than comes in, in uneven pieces
            const size_t count = std::min<size_t>(ring.length, 11 + n % 7);
            const RingPieces pieces = ring_pieces(ring);
            const size_t from_first = std::min(count, pieces.first.size());
            taken += pieces.first.substr(0, from_first);
            taken += pieces.second.substr(0, count - from_first);
            ring_consume(ring, count);
        }
        ASSERT_LE(ring.length, CAPACITY);
    }
    const RingPieces pieces = ring_pieces(ring);
    taken += std::string(pieces.first) + std::string(pieces.second);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(taken, expected);
}

}  // namespace
