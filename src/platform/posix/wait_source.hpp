// What the one wait is made of: each source of events says what it waits
// for, how long it lets the wait last, and what it does once the wait is
// over. The wait (wait.cpp) holds the list of them.
#pragma once

#include <poll.h>

#include <cstdint>

struct WaitSource {
    /// What this source waits for, into at most `room` entries; how many.
    /// An entry with fd -1 is kept in its place and never reported.
    int (*entries)(pollfd* entries, int room);
    /// The latest the wait may last for this source, in nanoseconds since
    /// start-up; NO_DEADLINE for none. Null: none ever.
    int64_t (*deadline)();
    /// After every wait that slept, with the entries given and what the poll
    /// reported for them (nothing when a signal cut the wait short).
    void (*after_wait)(pollfd* entries, int count);
};
