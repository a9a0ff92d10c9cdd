/*
 * Decodes six-byte reals from their bytes alone and drives the program's routines through the
 * fake, so that a test reaches a speed by presses and reads it back. start comes before press,
 * which works on the speed that start-up left.
 */
#include "program_harness.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

double real6_value(Real6 r) {
    if (r.bytes[0] == 0) return 0.0;
    uint64_t fraction = 0;
    for (int i = 5; i >= 1; --i) fraction = fraction << 8 | (i == 5 ? r.bytes[i] & 0x7F : r.bytes[i]);
    // The leading one is not stored, so bit 39 is put back: 81 00 00 00 00 00 gives 2^39 scaled by
    // 2^-39, which is 1.0.
    double magnitude = std::ldexp(double((uint64_t(1) << 39) | fraction), r.bytes[0] - 129 - 39);
    return (r.bytes[5] & 0x80) ? -magnitude : magnitude;
}

std::string real6_hex(Real6 r) {
    char text[13];
    for (int i = 0; i < 6; ++i) std::snprintf(text + 2 * i, 3, "%02x", r.bytes[i]);
    return text;
}

void start() {
    FakeRun run = fake_run({}, start_up);
    ASSERT_FALSE(run.ended);
}

void press(const char* presses) {
    const char* p = presses;
    while (*p != 0) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        char sign = *p++;
        char* end = nullptr;
        long count = std::strtol(p, &end, 10);
        ASSERT_TRUE(sign == '+' || sign == '-') << presses;
        ASSERT_GT(count, 0) << presses;
        p = end;
        for (long i = 0; i < count; ++i) {
            FakeRun run = fake_call(sign == '+' ? speed_up : speed_down);
            ASSERT_FALSE(run.ended) << "press " << i + 1 << " of " << sign << count;
        }
    }
}

int pulses_in_steps(int steps) {
    int16_t before = pulse_count;
    for (int i = 0; i < steps; ++i) {
        FakeRun run = fake_call(generator_step);
        EXPECT_FALSE(run.ended);
    }
    // The cast undoes a wrap of the count: from 32767 to -32768 is one pulse.
    return int16_t(pulse_count - before);
}
