// The keyboard over the key decoder.
//
// Keys come from three places: the presses of --speed, which wait ahead of
// everything else; the terminal; the FIFO of --control. The terminal and the
// FIFO each have a decoder of their own, so that an ESC from one and the
// bytes of the other never make one sequence, and each one's lone ESC counts
// its own 100 ms. While both have keys, the terminal's go first: the one at
// the keyboard is never held up behind a flood. A sequence begun at the
// terminal is waited for where a key is asked for; one begun in the FIFO is
// not: it ends when its next bytes come or its time is up, in any wait,
// while the generator goes on.
#include "platform/core/key_decoder.hpp"
#include "platform/core/ticks.hpp"
#include "platform/posix/keyboard.hpp"

#include "platform/posix/keys_from_elsewhere.hpp"
#include "platform/posix/terminal.hpp"

// One source of key bytes and what it has decoded.
struct KeySource {
    KeyDecoder decoder;
    // Whether the source may hold bytes not read yet: the last wait saw
    // some, or the last read filled the decoder's room. The wait's poll
    // watches it, so between waits a read is made only where one may find
    // something, and once a tick for a loop that finds no time to wait.
    bool input_may_wait;
    int32_t tick_input_checked;
    size_t (*read)(uint8_t* bytes, size_t room);
    bool (*holds_back)();  // bytes may wait that the source does not give yet; or null
};

static KeySource terminal_keys{{}, true, -1, terminal_read_keys, nullptr};
static KeySource control_keys{{}, true, -1, control_read_keys, control_holds_back};

void keyboard_start(const Charset* charset) {
    decoder_init(terminal_keys.decoder, charset);
    decoder_init(control_keys.decoder, charset);
}

static void take_input_from(KeySource& source, int32_t tick) {
    uint8_t bytes[KEY_FIFO_CAPACITY / 2];  // the most room there can be
    if (!source.input_may_wait && tick <= source.tick_input_checked) return;
    // One read never brings more than the decoder can hold besides what it
    // owes already (a pending ESC, ESC ESC or ESC O); the rest waits where it came from.
    const int room = decoder_room(source.decoder);
    if (room <= 0) return;
    const size_t count = source.read(bytes, size_t(room));
    source.input_may_wait = count == size_t(room) || (source.holds_back && source.holds_back());
    source.tick_input_checked = tick;
    if (count == 0) return;
    const int64_t now = clock_ns();
    for (size_t i = 0; i < count; ++i) decoder_feed(source.decoder, bytes[i], now);
}

void keyboard_take_input() {
    // By the tick the program read last, not the clock: no call for it on
    // every pass. The wait notes the tick it looked at the keys. While a
    // source floods in, though, the loop may go on without a wait or a tick
    // read (a pass takes a key or makes a step), and the other source would
    // never be read: then the clock is asked.
    const bool flooding = terminal_keys.input_may_wait || control_keys.input_may_wait;
    const int32_t tick = flooding ? clock_tick_now() : clock_last_tick_read();
    take_input_from(terminal_keys, tick);
    take_input_from(control_keys, tick);
    // Nobody waits for the FIFO's sequence: it ends here once its time is up.
    KeyDecoder& control = control_keys.decoder;
    if (decoder_pending(control)) decoder_expire(control, clock_ns());
    // While keys wait the program does not wait, and so never waits out the
    // terminal's sequence either: one whose time is up ends here, so that a
    // lone ESC at the keyboard is Esc after its 100 ms whatever --control sends.
    if (keyboard_sequence_pending() && keyboard_has_key() && clock_ns() >= keyboard_sequence_deadline())
        keyboard_expire_sequence();
}

bool keyboard_has_key() {
    return control_press_waiting() || decoder_has_key(terminal_keys.decoder) ||
           decoder_has_key(control_keys.decoder);
}

uint8_t keyboard_take_key() {
    if (control_press_waiting()) return control_take_press();
    if (decoder_has_key(terminal_keys.decoder)) return decoder_take_key(terminal_keys.decoder);
    return decoder_take_key(control_keys.decoder);
}

bool keyboard_sequence_pending() { return decoder_pending(terminal_keys.decoder); }

int64_t keyboard_sequence_deadline() { return decoder_deadline(terminal_keys.decoder); }

void keyboard_expire_sequence() { decoder_expire(terminal_keys.decoder, clock_ns()); }

// ---- In the wait ------------------------------------------------------------------

// The terminal's keys.
static int terminal_entry(pollfd* entries, int) {
    entries[0] = {terminal_keys_fd(), POLLIN, 0};
    return 1;
}

static void after_terminal_wait(pollfd* entries, int) {
    terminal_keys.input_may_wait = entries[0].revents != 0;
    terminal_keys.tick_input_checked = clock_tick_now();
}

const WaitSource keyboard_terminal_source{terminal_entry, nullptr, after_terminal_wait};

// --control's FIFO. A sequence begun in it ends when its time is up;
// --control takes the rest of a flood a tick later.
static int control_entry(pollfd* entries, int) {
    entries[0] = control_poll_entry();
    return 1;
}

static int64_t control_deadline() {
    const KeyDecoder& control = control_keys.decoder;
    int64_t deadline = decoder_pending(control) ? decoder_deadline(control) : NO_DEADLINE;
    if (control_looks_once_a_tick()) {
        const int64_t edge = clock_next_tick_edge();
        if (deadline == NO_DEADLINE || edge < deadline) deadline = edge;
    }
    return deadline;
}

static void after_control_wait(pollfd* entries, int) {
    control_keys.input_may_wait = entries[0].revents != 0 || control_holds_back();
    control_keys.tick_input_checked = clock_tick_now();
    control_after_wait(entries[0].revents);
}

const WaitSource keyboard_control_source{control_entry, control_deadline, after_control_wait};
