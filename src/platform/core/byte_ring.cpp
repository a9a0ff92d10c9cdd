/*
 * Keeps the oldest byte at `start` and the rest after it, modulo the capacity. Appending writes
 * behind the last byte, and consuming only moves `start`, so pieces already handed out point into
 * storage that later appends may overwrite.
 */
#include "platform/core/byte_ring.hpp"

#include <initializer_list>

void ring_init(ByteRing& ring, char* storage, size_t capacity) { ring = {storage, capacity, 0, 0}; }

bool ring_append(ByteRing& ring, std::string_view text) {
    // `length` never exceeds `capacity`, so this subtraction cannot wrap, whereas adding the sizes
    // could.
    if (text.size() > ring.capacity - ring.length) return false;
    size_t end = (ring.start + ring.length) % ring.capacity;
    for (char byte : text) {
        ring.bytes[end] = byte;
        if (++end == ring.capacity) end = 0;
    }
    ring.length += text.size();
    return true;
}

RingPieces ring_pieces(const ByteRing& ring) {
    const size_t to_end = ring.capacity - ring.start;
    // With capacity 8, start 6 and length 3, two bytes lie before the end and one at the front.
    if (ring.length <= to_end) return {{ring.bytes + ring.start, ring.length}, {}};
    return {{ring.bytes + ring.start, to_end}, {ring.bytes, ring.length - to_end}};
}

void ring_consume(ByteRing& ring, size_t count) {
    if (count >= ring.length) {
        ring.start = ring.length = 0;  // empty: start again at the front, in one piece
        return;
    }
    ring.start = (ring.start + count) % ring.capacity;
    ring.length -= count;
}

size_t ring_count(const ByteRing& ring, char byte) {
    const RingPieces pieces = ring_pieces(ring);
    size_t count = 0;
    for (std::string_view piece : {pieces.first, pieces.second})
        for (char c : piece) count += c == byte;
    return count;
}
