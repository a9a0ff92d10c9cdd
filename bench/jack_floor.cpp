// The floor for --jack: a JACK client that places each click at the frame
// the tick grid gives, inside its own process callback, straight from the
// server's reading of the cycle (jack_get_cycle_times), with nothing handed
// over and nothing smoothed: every 18 ticks at 1.0, or 56 clicks back to back
// every tick at 1000.1. Its port "click" goes to rec:in. Usage: jack_floor
// PULSES_A_TICK SECONDS (PULSES_A_TICK 0 for one every 18 ticks).
#include <jack/jack.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

jack_client_t* client;
jack_port_t* port;
int burst = 0;             // clicks a tick; 0: one every 18 ticks
jack_time_t start_us = 0;  // tick 0
int64_t next_tick = 1;     // the next tick whose click is to come
int64_t click_at = -1;     // a click under way: its first frame, and how many left
int clicks_left = 0;

// Tick k's start, in microseconds of the server's clock.
double tick_us(int64_t k) { return double(start_us) + double(k) * 65536e6 / 1193182.0; }

int process(jack_nframes_t frames, void*) {
    jack_nframes_t first;
    jack_time_t now_us, next_us;
    float period_us;
    float* out = static_cast<float*>(jack_port_get_buffer(port, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) out[i] = 0;
    if (jack_get_cycle_times(client, &first, &now_us, &next_us, &period_us) != 0) return 0;
    if (start_us == 0) start_us = now_us;
    const double per_us = double(frames) / double(next_us - now_us);
    const int64_t begin = first, end = int64_t(first) + frames;
    for (;;) {
        if (clicks_left == 0) {
            const double t = tick_us(next_tick);
            if (t >= double(next_us)) break;
            click_at = begin + int64_t((t - double(now_us)) * per_us + 0.5);
            clicks_left = burst == 0 ? 1 : burst;
            next_tick += burst == 0 ? 18 : 1;
        }
        // The clicks of the tick back to back from click_at, 24 frames each.
        while (clicks_left > 0) {
            for (int64_t f = click_at; f < click_at + 24; ++f)
                if (f >= begin && f < end) out[f - begin] = f - click_at < 12 ? 0.5f : -0.5f;
            if (click_at + 24 > end) return 0;
            click_at += 24;
            --clicks_left;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: jack_floor PULSES_A_TICK SECONDS\n");
        return 2;
    }
    burst = atoi(argv[1]);
    client = jack_client_open("floor", JackNoStartServer, nullptr);
    if (client == nullptr) return 1;
    port = jack_port_register(client, "click", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, process, nullptr);
    if (jack_activate(client) != 0 || jack_connect(client, "floor:click", "rec:in") != 0) return 1;
    sleep(unsigned(atoi(argv[2])));
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
