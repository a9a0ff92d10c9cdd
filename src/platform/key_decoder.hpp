// Terminal bytes to PC key bytes. A key with a character code gives that code
// page 866 byte; a key without one gives 0 followed by its BIOS scan code.
// Pure logic over plain data: bytes and the time they arrived go in, key
// bytes come out of a FIFO.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/charset.hpp"

constexpr int64_t LONE_ESC_TIMEOUT_NS = 100000000;  // 100 ms of silence after ESC
constexpr int KEY_FIFO_CAPACITY = 256;

struct KeyDecoder {
    const Charset* charset;            // how typed characters map back to code page 866
    // decoder state: private to key_decoder.cpp
    int state;
    uint8_t sequence[40];
    int sequence_length;
    bool alt_prefix;
    uint32_t utf8_code_point;
    int utf8_remaining;
    int skip_remaining;
    int64_t last_byte_ns;
    // decoded PC key bytes, oldest first
    uint8_t fifo[KEY_FIFO_CAPACITY];
    int fifo_head, fifo_count;
};

void decoder_init(KeyDecoder& d, const Charset* charset);
/// One byte from the terminal, received at now_ns (any monotonic clock).
void decoder_feed(KeyDecoder& d, uint8_t byte, int64_t now_ns);
/// True while a sequence has begun and not ended (an ESC that may be a key on its own).
bool decoder_pending(const KeyDecoder& d);
/// When the pending sequence expires: last byte + LONE_ESC_TIMEOUT_NS.
int64_t decoder_deadline(const KeyDecoder& d);
/// Resolves a pending sequence whose deadline has passed: a lone ESC becomes
/// 27, a half sequence vanishes. Does nothing before the deadline.
void decoder_expire(KeyDecoder& d, int64_t now_ns);

bool decoder_has_key(const KeyDecoder& d);
uint8_t decoder_take_key(KeyDecoder& d);
/// Drops every decoded key and any half sequence (Ctrl-Break discards waiting keys).
void decoder_discard(KeyDecoder& d);
