// The one wait, driven by a list of sources: each says what it waits for
// and how long it lets the wait last, and acts once the wait is over. A
// source of events is one row here.
#include "platform/posix/wait.hpp"

#include <poll.h>
#include <sys/timerfd.h>

#include <ctime>

#include "platform/posix/console.hpp"
#include "platform/posix/keyboard.hpp"
#include "platform/posix/outputs.hpp"
#include "platform/posix/run_limits.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/terminal.hpp"
#include "platform/posix/wait_source.hpp"

static constexpr int64_t NS_PER_SECOND = 1000000000;

// A sleep of poll's own ends up to 0.1 % of its length late (the kernel's
// slack: 1 ms at speed 1.0, 10 ms at 0.1); a timer of this fd, set to the
// instant, wakes the long ones on time.
static int wake_timer = -1;
static bool timer_set = false;  // for this wait
static constexpr int64_t LONG_SLEEP_NS = 100000000;

static int timer_entry(pollfd* entries, int) {
    entries[0] = {timer_set ? wake_timer : -1, POLLIN, 0};
    return 1;
}

static void after_timer(pollfd*, int) {}  // setting it again clears an expiry left from before

static const WaitSource timer_source{timer_entry, nullptr, after_timer};

// In this order each acts after the wait; then each output's, in the list of outputs.
static const WaitSource* const own_sources[] = {
    &keyboard_terminal_source,  // the terminal's keys
    &signals_wait_source,       // the wake-up pipe
    &timer_source,              // the end of a long sleep
    &keyboard_control_source,   // --control's FIFO
    &terminal_wait_source,      // the terminal: room for its backlog; not held: a look once a tick
    &run_limits_wait_source,    // the end of --duration
};
static constexpr int OWN_COUNT = int(sizeof own_sources / sizeof own_sources[0]);
static constexpr int MOST_SOURCES = OWN_COUNT + 8;  // room for the outputs' rows
// Room for every source's entries: one each but for a sound device's few, far less than this.
static constexpr int ENTRY_ROOM = 32;

// The whole list: the wait's own rows, then the outputs'.
static const WaitSource* sources[MOST_SOURCES];
static int source_count = 0;

// Once, at the start: the list of outputs is fixed, and no wait comes before.
static void gather_sources() {
    source_count = 0;
    for (const WaitSource* source : own_sources) sources[source_count++] = source;
    for (int i = 0; i < OUTPUT_COUNT && source_count < MOST_SOURCES; ++i)
        sources[source_count++] = outputs[i].wait;
}

void wait_start() {
    wake_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    gather_sources();
}

static int64_t earlier(int64_t deadline_ns, int64_t other_ns) {
    if (other_ns == NO_DEADLINE) return deadline_ns;
    return deadline_ns == NO_DEADLINE || other_ns < deadline_ns ? other_ns : deadline_ns;
}

void wait_until(int64_t deadline_ns) {
    // What the passes since the last wait changed goes out now, in one write
    // to each place, with the cursor where the program left it: someone may be looking.
    console_show(true);
    outputs_before_wait();
    for (int i = 0; i < source_count; ++i) {
        if (sources[i]->deadline != nullptr) deadline_ns = earlier(deadline_ns, sources[i]->deadline());
    }
    timespec timeout{};
    timespec* limit = nullptr;
    timer_set = false;
    if (deadline_ns != NO_DEADLINE) {
        const int64_t rest = deadline_ns - clock_ns();
        if (rest <= 0) return;
        const itimerspec at{{0, 0}, clock_monotonic_at(deadline_ns)};
        if (rest > LONG_SLEEP_NS && wake_timer >= 0 &&
            timerfd_settime(wake_timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0) {
            timer_set = true;
        } else {
            timeout.tv_sec = time_t(rest / NS_PER_SECOND);
            timeout.tv_nsec = long(rest % NS_PER_SECOND);
            limit = &timeout;
        }
    }
    pollfd entries[ENTRY_ROOM];
    int first[MOST_SOURCES], count[MOST_SOURCES];
    int used = 0;
    for (int i = 0; i < source_count; ++i) {
        first[i] = used;
        count[i] = sources[i]->entries(&entries[used], ENTRY_ROOM - used);
        used += count[i];
    }
    ppoll(entries, nfds_t(used), limit, nullptr);
    for (int i = 0; i < source_count; ++i) sources[i]->after_wait(&entries[first[i]], count[i]);
}
