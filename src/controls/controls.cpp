#include "controls/controls.hpp"

#include <cstdint>

#include "checked/checked.hpp"
#include "generator/speed_ranges.hpp"
#include "platform/platform.hpp"
#include "real6/real6.hpp"
#include "screen/screen.hpp"
#include "state/state.hpp"

constexpr uint8_t KEY_ESC = 27;
constexpr uint8_t KEY_PLUS = 43;
constexpr uint8_t KEY_MINUS = 45;
constexpr uint8_t KEY_SEMICOLON = 59;  // also the scan code of F1, whose 0 comes first

constexpr uint32_t SINGLE_TWO = 0x40000000;  // 2.0 in single precision

void handle_key() {
    uint8_t key = read_key();
    if (key == KEY_ESC) {
        quit_requested = true;
    } else if (key == KEY_PLUS) {
        speed_up();
    } else if (key == KEY_MINUS) {
        speed_down();
    } else if (key == KEY_SEMICOLON) {
        show_help();
    }
}

void speed_up() {
    if (!is_less(to_extended(speed), to_extended(SPEED_MAX))) return;
    int16_t old_burst = int16_t(pulses_per_tick());
    speed = from_extended(extended_sum(to_extended(speed), to_extended(SPEED_STEP)));
    int16_t new_burst = int16_t(pulses_per_tick());
    // The stored speed minus a step, not the speed before the press: the two differ by the rounding.
    bool entered_burst_range =
        in_burst_range() &&
        is_less(extended_difference(to_extended(speed), to_extended(SPEED_STEP)), ticks_per_second());
    if (entered_burst_range) {
        old_burst = pulses_left;  // makes the window's count come out as the full new burst
        mark_tick = read_tick_count();
    }
    if (in_burst_range()) {
        // Pulses already emitted in this tick still count against the larger burst.
        pulses_left = checked_difference(new_burst, checked_difference(old_burst, pulses_left));
    }
}

// Half a step below the minimum. Rounding can leave the speed a hair above
// 0.1 at its lowest tenth; one more step from there would store about
// 2e-12, far below anything shown, whose interval no longer fits 32 bits.
static Extended lowest_speed_kept() {
    Extended half_step = extended_quotient(to_extended(SPEED_STEP), single_to_extended(SINGLE_TWO));
    return extended_difference(to_extended(SPEED_MIN), half_step);
}

void speed_down() {
    if (!is_less(to_extended(SPEED_MIN), to_extended(speed))) return;
    Real6 lowered = from_extended(extended_difference(to_extended(speed), to_extended(SPEED_STEP)));
    if (is_less(to_extended(lowered), lowest_speed_kept())) return;
    speed = lowered;
    if (in_burst_range()) {
        pulses_left = int16_t(pulses_per_tick());
        mark_tick = read_tick_count();
    }
}
