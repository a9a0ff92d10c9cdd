/*
 * Gives the variables declared extern in state.hpp their one definition.
 */
#include "state/state.hpp"

bool quit_requested;
int16_t pulse_count;
Real6 speed;
int32_t mark_tick;
int16_t pulses_left;
