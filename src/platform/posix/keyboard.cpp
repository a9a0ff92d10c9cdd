// The keyboard over the key decoder, and the one place where the program
// waits: for a key, a signal, a deadline (the end of a lone ESC's 100 ms, the
// next tick edge), or room for output that found none.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/core/key_decoder.hpp"
#include "platform/core/ticks.hpp"
#include "platform/posix/posix.hpp"

static KeyDecoder decoder;

static constexpr int64_t NS_PER_SECOND = 1000000000;

void keyboard_start(const Charset* charset) { decoder_init(decoder, charset); }

void keyboard_take_input() {
    uint8_t bytes[KEY_FIFO_CAPACITY / 2];  // the most room there can be
    // One read never brings more than the decoder can hold besides what it
    // owes already (a pending ESC, ESC ESC or ESC O); the rest waits in the terminal.
    const int room = decoder_room(decoder);
    if (room <= 0) return;
    const size_t count = terminal_read_keys(bytes, size_t(room));
    const int64_t now = clock_ns();
    for (size_t i = 0; i < count; ++i) decoder_feed(decoder, bytes[i], now);
}

bool keyboard_has_key() { return decoder_has_key(decoder); }
uint8_t keyboard_take_key() { return decoder_take_key(decoder); }
bool keyboard_sequence_pending() { return decoder_pending(decoder); }
int64_t keyboard_sequence_deadline() { return decoder_deadline(decoder); }
void keyboard_expire_sequence() { decoder_expire(decoder, clock_ns()); }

// While the terminal is not ours, job control looks once a tick whether it is again.
static int64_t with_background_look(int64_t deadline_ns) {
    if (terminal_held()) return deadline_ns;
    const int64_t next_edge = tick_start_ns(ticks_at(clock_ns()) + 1);
    return deadline_ns < 0 || next_edge < deadline_ns ? next_edge : deadline_ns;
}

void keyboard_wait(int64_t deadline_ns) {
    // The cursor goes where the program left it first: someone may be looking.
    console_show(true);
    deadline_ns = with_background_look(deadline_ns);
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadline_ns != NO_DEADLINE) {
        const int64_t rest = deadline_ns - clock_ns();
        if (rest <= 0) return;
        timeout.tv_sec = time_t(rest / NS_PER_SECOND);
        timeout.tv_nsec = long(rest % NS_PER_SECOND);
        limit = &timeout;
    }
    pollfd ready[4] = {{terminal_keys_fd(), POLLIN, 0}, {signals_wake_fd(), POLLIN, 0},
                       pulses_poll_entry(), terminal_poll_entry()};
    if (ppoll(ready, 4, limit, nullptr) > 0 && ready[1].revents) signals_drain();
    pulses_after_wait(ready[2].revents);
    terminal_after_wait(ready[3].revents);
}
