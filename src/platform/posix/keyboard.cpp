// The keyboard over the key decoder, and the one place where the program
// waits: for a key, a signal, a deadline (the end of a lone ESC's 100 ms, the
// next tick edge), room for output that found none, or a sound device that
// asks for more.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/core/key_decoder.hpp"
#include "platform/core/ticks.hpp"
#include "platform/posix/posix.hpp"

static KeyDecoder decoder;
// Whether the terminal may hold key bytes not read yet: the last wait saw
// some, or the last read filled the decoder's room. The wait's poll watches
// the keys, so between waits a read is made only where one may find
// something, and once a tick for a loop that finds no time to wait.
static bool input_may_wait = true;
static int32_t tick_input_checked = -1;

static constexpr int64_t NS_PER_SECOND = 1000000000;

void keyboard_start(const Charset* charset) { decoder_init(decoder, charset); }

void keyboard_take_input() {
    uint8_t bytes[KEY_FIFO_CAPACITY / 2];  // the most room there can be
    const int32_t tick = clock_tick_now();
    if (!input_may_wait && tick == tick_input_checked) return;
    // One read never brings more than the decoder can hold besides what it
    // owes already (a pending ESC, ESC ESC or ESC O); the rest waits in the terminal.
    const int room = decoder_room(decoder);
    if (room <= 0) return;
    const size_t count = terminal_read_keys(bytes, size_t(room));
    input_may_wait = count == size_t(room);
    tick_input_checked = tick;
    const int64_t now = clock_ns();
    for (size_t i = 0; i < count; ++i) decoder_feed(decoder, bytes[i], now);
}

bool keyboard_has_key() { return decoder_has_key(decoder); }
uint8_t keyboard_take_key() { return decoder_take_key(decoder); }
bool keyboard_sequence_pending() { return decoder_pending(decoder); }
int64_t keyboard_sequence_deadline() { return decoder_deadline(decoder); }
void keyboard_expire_sequence() { decoder_expire(decoder, clock_ns()); }

static int64_t earlier(int64_t deadline_ns, int64_t other_ns) {
    if (other_ns == NO_DEADLINE) return deadline_ns;
    return deadline_ns == NO_DEADLINE || other_ns < deadline_ns ? other_ns : deadline_ns;
}

// While the terminal is not ours, job control looks once a tick whether it
// is again; while a FIFO waits for its reader, the stream looks for one.
static int64_t with_looks_once_a_tick(int64_t deadline_ns) {
    if (terminal_held() && !pulses_waiting_for_reader()) return deadline_ns;
    return earlier(deadline_ns, tick_start_ns(ticks_at(clock_ns()) + 1));
}

void keyboard_wait(int64_t deadline_ns) {
    // What the passes since the last wait changed goes out now, in one write
    // to each place, with the cursor where the program left it: someone may be looking.
    console_show(true);
    pulses_before_wait();
    deadline_ns = earlier(with_looks_once_a_tick(deadline_ns), click_deadline());
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadline_ns != NO_DEADLINE) {
        const int64_t rest = deadline_ns - clock_ns();
        if (rest <= 0) return;
        timeout.tv_sec = time_t(rest / NS_PER_SECOND);
        timeout.tv_nsec = long(rest % NS_PER_SECOND);
        limit = &timeout;
    }
    pollfd ready[4 + CLICK_POLL_ENTRIES] = {{terminal_keys_fd(), POLLIN, 0},
                                            {signals_wake_fd(), POLLIN, 0}, pulses_poll_entry(),
                                            terminal_poll_entry()};
    const int sound_entries = click_poll_entries(&ready[4]);
    if (ppoll(ready, nfds_t(4 + sound_entries), limit, nullptr) > 0 && ready[1].revents)
        signals_drain();
    input_may_wait = ready[0].revents != 0;
    tick_input_checked = clock_tick_now();
    pulses_after_wait(ready[2].revents);
    terminal_after_wait(ready[3].revents);
    click_after_wait(&ready[4], sound_entries);
}
