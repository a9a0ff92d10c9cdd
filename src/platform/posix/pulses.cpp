// The pulses as the terminal platform hears of them.
#include "platform/platform.hpp"

void pulse_emitted() {}
