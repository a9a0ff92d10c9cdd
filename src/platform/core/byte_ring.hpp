// A ring of bytes in storage of a fixed size that the caller owns: the bytes
// written but not yet taken by whoever reads them. Nothing grows; what does
// not fit is refused whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/core/platform_core.hpp"

struct ByteRing {
    char* bytes;      // the storage
    size_t capacity;  // its size
    size_t start;     // index of the oldest byte waiting
    size_t length;    // bytes waiting
};

/// The waiting bytes, oldest first, in at most two pieces: `second` is
/// empty unless they wrap round the end of the storage.
struct RingPieces {
    std::string_view first, second;
};

/// An empty ring over `capacity` bytes of `storage` (at least 1).
void ring_init(ByteRing& ring, char* storage, size_t capacity);
/// Appends all of `text`, or nothing when that does not fit; true when appended.
bool ring_append(ByteRing& ring, std::string_view text);
RingPieces ring_pieces(const ByteRing& ring);
/// Drops the `count` oldest bytes (all of them when fewer wait).
void ring_consume(ByteRing& ring, size_t count);
/// How many of the waiting bytes are `byte`.
size_t ring_count(const ByteRing& ring, char byte);
