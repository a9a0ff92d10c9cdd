// The key decoder. The input is terminal bytes, then eight bytes that plan
// how they arrive and one mode byte (bit 0: a KOI8-R terminal, bit 1: any
// timing). Properties:
// - While no silence reaches the lone-Esc deadline, the keys do not depend on
//   how the bytes are split into reads: reads of 64 bytes at one instant, one
//   byte at a time just under the deadline, and reads and gaps as planned all
//   give the same keys.
// - A 0 taken from the decoder is always followed by its scan code, already
//   waiting, whatever the timing and however full the buffer.
// - The decoder's state stays one it can be in after every byte, expiry and
//   discard; silence up to the deadline resolves whatever is pending.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_check.hpp"
#include "platform/core/key_decoder.hpp"

namespace {

using Keys = std::vector<uint8_t>;

constexpr int64_t START_NS = 5000000000;
constexpr size_t LONGEST_READ = 64;  // three key bytes at most per byte: the buffer cannot fill
constexpr int64_t JUST_UNDER_DEADLINE = LONE_ESC_TIMEOUT_NS - 1;

// The arrival plan: a small generator seeded by the input, so that a mutated
// seed is a new split of the same bytes.
struct Plan {
    uint64_t state;
    uint64_t next() {  // splitmix64
        uint64_t z = (state += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
};

void expect_valid(const KeyDecoder& d, const Charset* charset) {
    FUZZ_CHECK(d.charset == charset, "the charset was replaced");
    FUZZ_CHECK(uint8_t(d.state) <= uint8_t(DecoderState::TAIL), "state %d", int(d.state));
    FUZZ_CHECK(d.fifo_head >= 0 && d.fifo_head < KEY_FIFO_CAPACITY && d.fifo_count >= 0 &&
                   d.fifo_count <= KEY_FIFO_CAPACITY,
               "buffer head %d, count %d", d.fifo_head, d.fifo_count);
    FUZZ_CHECK(d.sequence_length >= 0 && d.sequence_length <= MAX_SEQUENCE_BYTES, "sequence of %d bytes",
               d.sequence_length);
    const bool pending = d.state != DecoderState::GROUND && d.state != DecoderState::TAIL;
    FUZZ_CHECK(decoder_pending(d) == pending, "state %d, pending %d", int(d.state), decoder_pending(d));
    switch (d.state) {
        case DecoderState::GROUND:
        case DecoderState::TAIL:
            FUZZ_CHECK(!d.alt, "Alt still noted in state %d", int(d.state));
            FUZZ_CHECK(d.state == DecoderState::GROUND || (d.skip_remaining >= 0 && d.skip_remaining <= 3),
                       "a tail with %d raw bytes to drop", d.skip_remaining);
            break;
        case DecoderState::ESCAPE:
            break;
        case DecoderState::CSI:
        case DecoderState::LINUX_FKEY:
        case DecoderState::SS3: {
            const uint8_t introducer = d.state == DecoderState::SS3 ? 'O' : '[';
            FUZZ_CHECK(d.sequence_length >= 2 && d.sequence[0] == 0x1B && d.sequence[1] == introducer,
                       "state %d holds a sequence of %d bytes that does not start ESC %c", int(d.state),
                       d.sequence_length, introducer);
            FUZZ_CHECK(d.state != DecoderState::LINUX_FKEY || (d.sequence_length == 3 && d.sequence[2] == '['),
                       "ESC [ [ held as %d bytes", d.sequence_length);
            for (int i = 2; i < d.sequence_length; ++i)
                FUZZ_CHECK(d.sequence[i] >= 0x20 && d.sequence[i] < 0x7F, "byte %d of a sequence is %d", i,
                           d.sequence[i]);
            break;
        }
        case DecoderState::MOUSE:
            FUZZ_CHECK(d.skip_remaining >= 1 && d.skip_remaining <= 3, "a mouse report with %d bytes to come",
                       d.skip_remaining);
            break;
        case DecoderState::UTF8:
            FUZZ_CHECK(d.utf8_remaining >= 1 && d.utf8_remaining <= 3, "a character with %d bytes to come",
                       d.utf8_remaining);
            break;
    }
    if (pending)
        FUZZ_CHECK(decoder_deadline(d) == d.last_byte_ns + LONE_ESC_TIMEOUT_NS, "deadline %lld after %lld",
                   (long long)decoder_deadline(d), (long long)d.last_byte_ns);
}

// One decoder on its clock, with the keys taken out of it so far.
struct Line {
    const Charset* charset;
    KeyDecoder decoder;
    int64_t now = START_NS;
    Keys keys;

    explicit Line(const Charset* c) : charset(c) { decoder_init(decoder, c); }

    // Takes up to `limit` keys; a 0 must come with its scan code.
    void take(size_t limit = SIZE_MAX) {
        for (size_t taken = 0; taken < limit && decoder_has_key(decoder); ++taken) {
            const uint8_t byte = decoder_take_key(decoder);
            keys.push_back(byte);
            if (byte != 0) continue;
            FUZZ_CHECK(decoder_has_key(decoder), "a 0 without its scan code, after %zu key bytes",
                       keys.size() - 1);
            keys.push_back(decoder_take_key(decoder));
            FUZZ_CHECK(keys.back() != 0, "a 0 followed by 0, after %zu key bytes", keys.size() - 2);
        }
        expect_valid(decoder, charset);
    }

    // Silence of `gap`, noticed at its end (as the terminal layer's wait does) or not.
    void wait(int64_t gap, bool noticed) {
        now += gap;
        if (noticed) {
            decoder_expire(decoder, now);
            expect_valid(decoder, charset);
        }
    }

    void read(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            decoder_feed(decoder, bytes[i], now);
            expect_valid(decoder, charset);
        }
    }

    // The line falls silent up to the deadline: nothing may stay pending.
    void finish() {
        now = decoder_deadline(decoder) > now ? decoder_deadline(decoder) : now;
        decoder_expire(decoder, now);
        FUZZ_CHECK(!decoder_pending(decoder), "state %d still pending at its deadline", int(decoder.state));
        take();
    }
};

Keys in_reads_of(const std::vector<uint8_t>& bytes, const Charset* charset, size_t length, int64_t gap) {
    Line line(charset);
    for (size_t at = 0; at < bytes.size(); at += length) {
        if (at > 0) line.wait(gap, true);
        line.read(bytes.data() + at, std::min(length, bytes.size() - at));
        line.take();
    }
    line.finish();
    return line.keys;
}

Keys as_planned(const std::vector<uint8_t>& bytes, const Charset* charset, Plan plan) {
    Line line(charset);
    for (size_t at = 0; at < bytes.size();) {
        if (at > 0) line.wait(int64_t(plan.below(uint64_t(LONE_ESC_TIMEOUT_NS))), plan.below(2) == 0);
        const size_t length = std::min(size_t(1 + plan.below(LONGEST_READ)), bytes.size() - at);
        line.read(bytes.data() + at, length);
        line.take();
        at += length;
    }
    line.finish();
    return line.keys;
}

int64_t any_gap(Plan& plan) {
    switch (plan.below(8)) {
        case 0: return 0;
        case 1: return JUST_UNDER_DEADLINE;
        case 2: return LONE_ESC_TIMEOUT_NS;
        case 3: return SEQUENCE_TAIL_WINDOW_NS - 1 + int64_t(plan.below(3));
        default: return int64_t(plan.below(uint64_t(2 * SEQUENCE_TAIL_WINDOW_NS)));
    }
}

// Any timing, reads as planned, keys taken only now and then (so the buffer
// fills), the odd discard. Only the pairs and the state are checked.
void with_any_timing(const std::vector<uint8_t>& bytes, const Charset* charset, Plan plan) {
    Line line(charset);
    for (size_t at = 0; at < bytes.size();) {
        if (at > 0) {
            const int64_t gap = any_gap(plan);
            const bool noticed = plan.below(2) == 0;
            line.wait(gap, noticed);
            if (noticed && gap >= LONE_ESC_TIMEOUT_NS)
                FUZZ_CHECK(!decoder_pending(line.decoder), "state %d still pending after its deadline",
                           int(line.decoder.state));
        }
        const size_t length = std::min(size_t(1 + plan.below(4 * LONGEST_READ)), bytes.size() - at);
        line.read(bytes.data() + at, length);
        at += length;
        switch (plan.below(8)) {
            case 0: line.take(); break;
            case 1: line.take(plan.below(4)); break;
            case 2:
                decoder_discard(line.decoder);
                FUZZ_CHECK(!decoder_has_key(line.decoder) && !decoder_pending(line.decoder),
                           "keys or a sequence left after a discard");
                expect_valid(line.decoder, charset);
                break;
            default: break;  // the program is busy
        }
    }
    line.finish();
}

void expect_same(const Keys& got, const Keys& expected, const char* how) {
    size_t first = 0;
    while (first < got.size() && first < expected.size() && got[first] == expected[first]) ++first;
    FUZZ_CHECK(got == expected,
               "%s: %zu key bytes instead of %zu; the first difference at %zu (%d instead of %d)", how,
               got.size(), expected.size(), first, first < got.size() ? got[first] : -1,
               first < expected.size() ? expected[first] : -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Charset utf8 = utf8_charset();
    static const Charset koi8 = [] {
        Charset c = utf8_charset();
        codeset_charset("KOI8-R", c);
        return c;
    }();

    FuzzedDataProvider input(data, size);
    const uint8_t mode = input.ConsumeIntegral<uint8_t>();   // the last byte
    const Plan plan{input.ConsumeIntegral<uint64_t>()};      // the eight before it
    const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
    const Charset* charset = mode & 1 ? &koi8 : &utf8;

    if (mode & 2) {
        with_any_timing(bytes, charset, plan);
        return 0;
    }
    const Keys at_once = in_reads_of(bytes, charset, LONGEST_READ, 0);
    expect_same(in_reads_of(bytes, charset, 1, JUST_UNDER_DEADLINE), at_once,
                "one byte a read, each just under the deadline");
    expect_same(as_planned(bytes, charset, plan), at_once, "reads and gaps as planned");
    return 0;
}
