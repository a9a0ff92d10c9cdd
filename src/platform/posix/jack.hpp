// --jack: a click on an audio port and a MIDI clock on a MIDI port for each
// pulse, through a JACK server, libjack loaded at run time.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/posix/clock.hpp"
#include "platform/posix/wait_source.hpp"

/// The action of --jack[=PORT,...]: notes the ports to connect to (none for
/// a bare --jack); a second --jack is reported on standard error and ends
/// the program with 2. `ports` lies in argv, NUL after it.
void jack_choose(std::string_view ports);
/// With --jack, once the terminal is found and before it is touched: loads
/// libjack, opens a client named after the program on the server that
/// JACK's own tools would use (never starting one), with an audio port
/// "click" and a MIDI port "clock", activates it and connects them to each
/// PORT named. No server, no libjack, an unknown PORT or one that is neither
/// an audio nor a MIDI input: one line on standard error, and exit 2.
void jack_open();
/// Once every start-up check has passed: waits (3 s at most, or until a
/// signal comes) for the server's first cycle, then takes tick 0 again.
void jack_start();
/// A pulse of `tick` was counted: it joins the pulses of its tick.
void jack_pulse(int32_t tick);
/// The generator named its next pulse: the pulses of the tick under way are
/// all there, and their clicks and clocks are placed.
void jack_pulse_due();
/// Just before each wait: the same, and the server's readings taken in.
void jack_before_wait();
/// JACK wakes no wait: its source has no entries and no deadline.
extern const WaitSource jack_wait_source;
/// At the end of a run that ends by itself (--count, --duration): waits
/// until the callback has played every pulse handed over, L + 100 ms at
/// most, or until a signal comes.
void jack_play_out();
/// At every way out: the Stop, played before the client closes (L and two
/// periods at most); then, if the server went away, pulses were played late
/// or a port connected to went away, one line on standard error that says so.
void jack_finish();
