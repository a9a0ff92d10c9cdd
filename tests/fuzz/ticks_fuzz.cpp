// Tick arithmetic: ticks_at and tick_start_ns against the whole product in
// 128 bits, each tick's first nanosecond as the edge where the count moves,
// and a step shorter than a tick never moving the count by more than one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cinttypes>

#include "fuzz_check.hpp"
#include "platform/core/ticks.hpp"

namespace {

__extension__ typedef unsigned __int128 Wide;
constexpr Wide DENOMINATOR_NS = Wide(65536) * 1000000000;  // ticks = ns * 1193182 / this
constexpr int64_t SHORTEST_TICK_NS = 54925401;             // 65536e9 / 1193182, rounded down

int64_t reference_ticks(int64_t ns) { return int64_t(Wide(ns) * 1193182 / DENOMINATOR_NS); }
int64_t reference_start(int64_t tick) {
    return int64_t((Wide(tick) * DENOMINATOR_NS + 1193182 - 1) / 1193182);
}

const int64_t LAST_TICK = reference_ticks(INT64_MAX);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int64_t ns = input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    const int64_t tick = input.ConsumeIntegralInRange<int64_t>(0, LAST_TICK);
    const int64_t step = input.ConsumeIntegralInRange<int64_t>(0, SHORTEST_TICK_NS);

    const int64_t count = ticks_at(ns);
    FUZZ_CHECK(count == reference_ticks(ns), "ticks_at(%" PRId64 ") = %" PRId64 ", not %" PRId64, ns,
               count, reference_ticks(ns));

    const int64_t edge = tick_start_ns(tick);
    FUZZ_CHECK(edge == reference_start(tick), "tick_start_ns(%" PRId64 ") = %" PRId64 ", not %" PRId64,
               tick, edge, reference_start(tick));
    FUZZ_CHECK(ticks_at(edge) == tick, "tick %" PRId64 " does not start at %" PRId64, tick, edge);
    FUZZ_CHECK(tick == 0 || ticks_at(edge - 1) == tick - 1,
               "tick %" PRId64 " has begun before %" PRId64, tick, edge);

    if (ns <= INT64_MAX - step) {
        const int64_t moved = ticks_at(ns + step) - count;
        FUZZ_CHECK(moved == 0 || moved == 1, "%" PRId64 " ns after %" PRId64 " the count moved by %" PRId64,
                   step, ns, moved);
    }
    return 0;
}
