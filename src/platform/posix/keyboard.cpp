// The keyboard over the key decoder, and the one place where the program
// waits: for a key, a signal, a deadline (the end of a lone ESC's 100 ms, the
// next tick edge), room for output that found none, or a sound device that
// asks for more.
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
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/core/key_decoder.hpp"
#include "platform/core/ticks.hpp"
#include "platform/posix/posix.hpp"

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

static constexpr int64_t NS_PER_SECOND = 1000000000;

// A sleep of poll's own ends up to 0.1 % of its length late (the kernel's
// slack: 1 ms at speed 1.0, 10 ms at 0.1); a timer of this fd, set to the
// instant, wakes the long ones on time.
static int wake_timer = -1;
static constexpr int64_t LONG_SLEEP_NS = 100000000;

void keyboard_start(const Charset* charset) {
    decoder_init(terminal_keys.decoder, charset);
    decoder_init(control_keys.decoder, charset);
    wake_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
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

static int64_t earlier(int64_t deadline_ns, int64_t other_ns) {
    if (other_ns == NO_DEADLINE) return deadline_ns;
    return deadline_ns == NO_DEADLINE || other_ns < deadline_ns ? other_ns : deadline_ns;
}

// While the terminal is not ours, job control looks once a tick whether it
// is again; while a FIFO waits for its reader, the stream looks for one;
// --control takes the rest of a flood a tick later. A sequence begun in the
// FIFO ends when its time is up.
static int64_t with_looks_once_a_tick(int64_t deadline_ns) {
    const KeyDecoder& control = control_keys.decoder;
    if (decoder_pending(control)) deadline_ns = earlier(deadline_ns, decoder_deadline(control));
    if (terminal_held() && !pulses_waiting_for_reader() && !control_looks_once_a_tick())
        return deadline_ns;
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
    pollfd timer{-1, POLLIN, 0};
    if (deadline_ns != NO_DEADLINE) {
        const int64_t rest = deadline_ns - clock_ns();
        if (rest <= 0) return;
        const itimerspec at{{0, 0}, clock_monotonic_at(deadline_ns)};
        if (rest > LONG_SLEEP_NS && wake_timer >= 0 &&
            timerfd_settime(wake_timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0) {
            timer.fd = wake_timer;  // setting it again clears an expiry left from before
        } else {
            timeout.tv_sec = time_t(rest / NS_PER_SECOND);
            timeout.tv_nsec = long(rest % NS_PER_SECOND);
            limit = &timeout;
        }
    }
    pollfd ready[6 + CLICK_POLL_ENTRIES] = {{terminal_keys_fd(), POLLIN, 0},
                                            {signals_wake_fd(), POLLIN, 0},
                                            pulses_poll_entry(),
                                            terminal_poll_entry(),
                                            control_poll_entry(),
                                            timer};
    const int sound_entries = click_poll_entries(&ready[6]);
    if (ppoll(ready, nfds_t(6 + sound_entries), limit, nullptr) > 0 && ready[1].revents)
        signals_drain();
    const int32_t tick = clock_tick_now();
    terminal_keys.input_may_wait = ready[0].revents != 0;
    terminal_keys.tick_input_checked = tick;
    control_keys.input_may_wait = ready[4].revents != 0 || control_holds_back();
    control_keys.tick_input_checked = tick;
    control_after_wait(ready[4].revents);
    pulses_after_wait(ready[2].revents);
    terminal_after_wait(ready[3].revents);
    click_after_wait(&ready[6], sound_entries);
}
