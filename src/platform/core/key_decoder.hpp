// Terminal bytes to PC key bytes. A key with a character code gives that code
// page 866 byte; a key without one gives 0 followed by its BIOS scan code.
// Pure logic over plain data: bytes and the time they arrived go in, key
// bytes come out of a FIFO.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/charset.hpp"
#include "platform/core/platform_core.hpp"

constexpr int64_t LONE_ESC_TIMEOUT_NS = 100000000;  // 100 ms of silence after ESC
// How long after the last byte of a sequence that timed out its late tail is
// still recognised and dropped, so that a slow link never leaks ";5P".
constexpr int64_t SEQUENCE_TAIL_WINDOW_NS = 1000000000;
constexpr int KEY_FIFO_CAPACITY = 256;
constexpr int MAX_SEQUENCE_BYTES = 32;  // ESC to final byte; longer ones give nothing

enum class DecoderState : uint8_t {
    GROUND,      // between keys
    ESCAPE,      // ESC read: Esc itself, an Alt prefix or the start of a sequence
    CSI,         // ESC [ and what followed
    LINUX_FKEY,  // ESC [ [: one more byte names F1-F5
    SS3,         // ESC O and what followed
    MOUSE,       // an X10 mouse report: raw bytes still to drop
    UTF8,        // the rest of a multi-byte character
    TAIL,        // a sequence cut off by the timeout: its late tail is dropped
};

struct KeyDecoder {
    const Charset* charset;  // how typed characters map back to code page 866
    // decoder state: private to key_decoder.cpp
    DecoderState state;
    bool alt;                              // an ESC came first: the key was typed with Alt
    uint8_t sequence[MAX_SEQUENCE_BYTES];  // from ESC to the final byte
    int sequence_length;
    bool sequence_too_long;  // more than MAX_SEQUENCE_BYTES: dropped at its end
    uint32_t utf8_code_point;
    uint32_t utf8_minimum;  // smallest code point of that length (no overlong forms)
    int utf8_remaining;
    int skip_remaining;  // raw mouse bytes still to drop
    int64_t last_byte_ns;
    int64_t tail_until_ns;  // TAIL ends here at the latest
    // decoded PC key bytes, oldest first
    uint8_t fifo[KEY_FIFO_CAPACITY];
    int fifo_head, fifo_count;
};

/// Empty decoder; `charset` (kept, not copied) says how typed characters arrive.
void decoder_init(KeyDecoder& d, const Charset* charset);
/// One byte from the terminal, received at now_ns (any monotonic clock).
void decoder_feed(KeyDecoder& d, uint8_t byte, int64_t now_ns);
/// True while a sequence or character has begun and not ended (among them an
/// ESC that may be a key on its own).
bool decoder_pending(const KeyDecoder& d);
/// When the pending sequence expires: last byte + LONE_ESC_TIMEOUT_NS.
int64_t decoder_deadline(const KeyDecoder& d);
/// Resolves a pending sequence whose deadline has passed: a lone ESC becomes
/// 27 (ESC ESC 27, 27), ESC O Alt+O, a half sequence vanishes and its late
/// tail with it. Does nothing before the deadline; decoder_feed calls it too.
void decoder_expire(KeyDecoder& d, int64_t now_ns);

/// How many terminal bytes may be fed now with no key byte lost: each byte
/// gives at most two, besides what a pending ESC, ESC ESC or ESC O still owes.
int decoder_room(const KeyDecoder& d);

/// True when a decoded key byte is waiting.
bool decoder_has_key(const KeyDecoder& d);
/// The oldest decoded key byte, taken out of the FIFO; 0 when there is none.
uint8_t decoder_take_key(KeyDecoder& d);
/// Drops every decoded key and any half sequence (Ctrl-Break discards waiting keys).
void decoder_discard(KeyDecoder& d);
