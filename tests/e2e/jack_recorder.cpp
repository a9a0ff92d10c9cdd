// A JACK client of the tests' own that records what reaches its two input
// ports, each event at its frame on the server's count: "in" (audio) as the
// runs of sound it hears, "midi" (MIDI) as each byte. Usage: jack_recorder
// NAME. On standard output, a line each, as they come:
//   ready                      the ports are there and the client is active
//   A FRAME LENGTH CYCLES      a run of non-zero samples from FRAME, LENGTH
//                              long, with CYCLES rises from below zero to
//                              above it, counting the first (one click is 1)
//   M FRAME BYTE               a MIDI byte (hexadecimal) at FRAME
//   T FRAME USECS              the cycle that began at FRAME began at USECS on
//                              the server's clock (the monotonic one), every 50 ms
//   X                          the server reported an xrun
// It ends on SIGTERM or SIGINT once what it recorded is written.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Event {
    char kind;  // 'A', 'M', 'T', 'X'
    uint64_t frame;
    uint32_t length, cycles;
    uint8_t byte;
    uint64_t usecs;
};

jack_client_t* client = nullptr;
jack_port_t* audio_in = nullptr;
jack_port_t* midi_in = nullptr;
jack_ringbuffer_t* ring = nullptr;
volatile sig_atomic_t ending = 0;

// The run under way, in the callback.
bool in_run = false;
uint64_t run_start = 0;
uint32_t run_length = 0, run_cycles = 0;
float last_sample = 0;
// The server's frames counted on past the 32-bit wrap.
uint64_t frames_on = 0;
bool first_cycle = true;
jack_nframes_t last_first = 0;

void put(const Event& e) {
    if (jack_ringbuffer_write_space(ring) >= sizeof e)
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&e), sizeof e);
}

int process(jack_nframes_t frames, void*) {
    const jack_nframes_t first = jack_last_frame_time(client);
    if (first_cycle) {
        frames_on = first;
        first_cycle = false;
    } else {
        frames_on += jack_nframes_t(first - last_first);
    }
    last_first = first;
    static jack_time_t last_time = 0;
    jack_nframes_t cycle_first;
    jack_time_t cycle_usecs, next_usecs;
    float period_usecs;
    if (jack_get_cycle_times(client, &cycle_first, &cycle_usecs, &next_usecs, &period_usecs) == 0 &&
        cycle_first == first && cycle_usecs - last_time >= 50000) {
        last_time = cycle_usecs;
        put({'T', frames_on, 0, 0, 0, cycle_usecs});
    }
    const float* audio = static_cast<const float*>(jack_port_get_buffer(audio_in, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
        const float s = audio[i];
        if (s != 0.0f) {
            if (!in_run) {
                in_run = true;
                run_start = frames_on + i;
                run_length = 0;
                run_cycles = 0;
                last_sample = 0;
            }
            if (s > 0 && last_sample <= 0) ++run_cycles;
            ++run_length;
        } else if (in_run) {
            in_run = false;
            put({'A', run_start, run_length, run_cycles, 0, 0});
        }
        last_sample = s;
    }
    void* midi = jack_port_get_buffer(midi_in, frames);
    const uint32_t count = jack_midi_get_event_count(midi);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, midi, i) != 0) continue;
        for (size_t b = 0; b < event.size; ++b)
            put({'M', frames_on + event.time, 0, 0, event.buffer[b], 0});
    }
    return 0;
}

int xrun(void*) {
    put({'X', 0, 0, 0, 0, 0});
    return 0;
}

void note_end(int) { ending = 1; }

void write_out() {
    Event e;
    while (jack_ringbuffer_read_space(ring) >= sizeof e) {
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(&e), sizeof e);
        if (e.kind == 'A')
            printf("A %llu %u %u\n", static_cast<unsigned long long>(e.frame), e.length, e.cycles);
        else if (e.kind == 'T')
            printf("T %llu %llu\n", static_cast<unsigned long long>(e.frame),
                   static_cast<unsigned long long>(e.usecs));
        else if (e.kind == 'M')
            printf("M %llu %02X\n", static_cast<unsigned long long>(e.frame), e.byte);
        else
            printf("X\n");
    }
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: jack_recorder NAME\n");
        return 2;
    }
    signal(SIGTERM, note_end);
    signal(SIGINT, note_end);
    ring = jack_ringbuffer_create(1 << 22);
    jack_status_t status;
    client = jack_client_open(argv[1], JackNoStartServer, &status);
    if (client == nullptr) {
        fprintf(stderr, "jack_recorder: no server (status 0x%x)\n", unsigned(status));
        return 1;
    }
    audio_in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    midi_in = jack_port_register(client, "midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, process, nullptr);
    jack_set_xrun_callback(client, xrun, nullptr);
    if (audio_in == nullptr || midi_in == nullptr || jack_activate(client) != 0) {
        fprintf(stderr, "jack_recorder: cannot start\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    while (!ending) {
        write_out();
        usleep(5000);
    }
    usleep(100000);  // what the last cycles brought
    write_out();
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
