// The usual first design of a metronome, for comparison with --click: sleep
// for the interval, then play a click, and again. Every pass comes late by
// the sleep's slack and by what playing takes (after the silence between
// clicks the device is made ready and started afresh), and nothing takes
// that back, so the clicks drift off the beat. Built only for the benchmarks;
// the click is pulsegen's (one 2 kHz cycle at 48 kHz), the interval 18 ticks.
//
// Usage: click_sleep_loop DEVICE   (runs until it is ended)
#include <alsa/asoundlib.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_PLAYBACK, 0) < 0) return 1;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 48000, 1,
                           40000) < 0)
        return 1;
    // The click amid 40 ms of silence: the device starts once its buffer is
    // full, and a sound server may let the first frames of a new stream go.
    static int16_t sound[1920];
    for (int i = 0; i < 24; ++i) sound[960 + i] = i < 12 ? 16384 : -16384;
    const timespec interval{0, 988657221};  // 18 ticks
    for (;;) {
        nanosleep(&interval, nullptr);
        // What played last has run out long since: start afresh.
        snd_pcm_drop(pcm);
        snd_pcm_prepare(pcm);
        snd_pcm_writei(pcm, sound, 1920);
    }
}
