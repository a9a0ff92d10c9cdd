// A sound library of the tests' own: built as libasound.so.2 and put first on
// LD_LIBRARY_PATH, it is what the program loads for --click, with the
// functions it uses under their own names. It plays one device whose frames
// run off CLOCK_MONOTONIC at a rate the test sets, and does to the program
// what a device may do: start consuming only after a while, pause, take
// nothing for a stretch, underrun, report POLLERR, fail, step its delay, or
// take whatever it is given at once (as ALSA's null device does). It records
// every run of samples that are not silence, when the device plays it, to a
// file the test reads.
//
// Set by the environment (times in milliseconds from the device's opening):
//   SOUND_DEVICE_RECORD=PATH     the record (below); none without it
//   SOUND_DEVICE_PPM=N           the device's clock runs N parts a million fast (negative: slow)
//   SOUND_DEVICE_LATE_START=MS   consumes nothing before MS, though running
//   SOUND_DEVICE_DELAY=MS        frames are heard MS after they are consumed (in the delay it reports)
//   SOUND_DEVICE_DELAY_STEP=AT:MS  from AT that delay is MS
//   SOUND_DEVICE_PAUSE=AT:FOR    consumes nothing from AT for FOR
//   SOUND_DEVICE_NO_ROOM=AT:FOR  every write from AT for FOR is refused with -EAGAIN (how many
//                                writes were, the record says after it)
//   SOUND_DEVICE_UNDERRUN=AT     at AT its buffer is lost and it underruns
//   SOUND_DEVICE_POLLERR=AT      at AT it underruns and says so by POLLERR alone
//   SOUND_DEVICE_DRY=AT          at AT its buffer is lost and it runs dry without saying so:
//                                RUNNING, nothing queued, every write refused with -EAGAIN,
//                                until it is prepared again
//   SOUND_DEVICE_FAIL=AT         from AT every call fails with -ENODEV
//   SOUND_DEVICE_CRASH=AT        at AT a call faults (a write through a null pointer)
//   SOUND_DEVICE_EXIT=AT         at AT a call ends the process with exit(3)
//   SOUND_DEVICE_INSTANT=1       takes everything at once and reports no delay
//   SOUND_DEVICE_CHATTER=TEXT    printed on standard error at the opening and
//                                by the device's thread once, 500 ms later
//   SOUND_DEVICE_MISSING=NAME    the device NAME does not exist (-ENOENT)
//
// The record: a line "open NS", then for every sound "sound FRAME NS LENGTH"
// (FRAME on the device's own clock, counted from its opening; NS the
// monotonic instant it is heard; LENGTH in samples), "underrun NS",
// "prepare NS", "fail NS", "close NS" as they happen.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

constexpr int64_t MS = 1000000;
constexpr int64_t NEVER = INT64_MAX / 4;

int64_t number(const char* name, int64_t otherwise) {
    const char* text = getenv(name);
    return text != nullptr && *text != '\0' ? strtoll(text, nullptr, 10) : otherwise;
}

struct Stretch {
    int64_t at = NEVER, length = 0;  // ns from the opening
    bool holds(int64_t t) const { return t >= at && t < at + length; }
};

Stretch stretch(const char* name) {
    Stretch s;
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return s;
    char* rest = nullptr;
    s.at = strtoll(text, &rest, 10) * MS;
    s.length = (rest != nullptr && *rest == ':') ? strtoll(rest + 1, nullptr, 10) * MS : 0;
    return s;
}

struct Run {
    int64_t frame;  // in the stream
    int64_t length;
};

}  // namespace

struct _snd_pcm {
    int64_t opened_ns;
    double rate;  // the device's frames a second on the monotonic clock
    int64_t late_start_ns, delay_ns, fail_ns, underrun_ns, pollerr_ns, dry_ns, crash_ns, exit_ns;
    Stretch delay_step, pause, no_room;
    bool instant;
    FILE* record;
    int timer;
    snd_pcm_state_t state;
    int64_t buffer, period, avail_min, start_threshold;
    // Frames of the stream: accepted and consumed, since the opening.
    int64_t appl, hw;
    int64_t refused;  // writes refused in the no-room stretch: said in the record after it
    bool refused_noted;
    // Where the stream met the device's clock at its start.
    int64_t start_device_frame, start_hw;
    bool underrun_done, pollerr_done, pollerr_pending, dry_done, dry, failed;
    Run runs[4096];
    int run_first, run_count;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t wake;
    bool closing;
    char chatter[200];
};

struct _snd_pcm_hw_params {
    unsigned buffer_us, period_us;
    int64_t buffer, period;
};
struct _snd_pcm_sw_params {
    int64_t start_threshold, avail_min;
};
struct _snd_pcm_status {
    snd_pcm_state_t state;
    snd_pcm_sframes_t delay;
    snd_htimestamp_t stamp;
};

namespace {

snd_lib_error_handler_t error_handler = nullptr;

// The device's playing time up to `ns` (from the opening): the time outside
// the late start and the pause.
int64_t active_ns(const snd_pcm_t* pcm, int64_t ns) {
    int64_t active = ns - pcm->late_start_ns;
    if (active < 0) return 0;
    if (ns > pcm->pause.at) {
        const int64_t end = pcm->pause.at + pcm->pause.length;
        active -= (ns < end ? ns : end) - (pcm->pause.at > pcm->late_start_ns ? pcm->pause.at
                                                                               : pcm->late_start_ns);
    }
    return active > 0 ? active : 0;
}

// The device's frame at `ns`: its own clock, which stands still while it pauses.
int64_t device_frame(const snd_pcm_t* pcm, int64_t ns) {
    return int64_t(double(active_ns(pcm, ns)) * pcm->rate / 1e9);
}

// The instant (from the opening) at which the device's clock reaches `frame`.
int64_t instant_of(const snd_pcm_t* pcm, int64_t frame) {
    int64_t t = pcm->late_start_ns + int64_t(double(frame) * 1e9 / pcm->rate);
    const int64_t pause_from = pcm->pause.at > pcm->late_start_ns ? pcm->pause.at : pcm->late_start_ns;
    if (t > pause_from && pcm->pause.at != NEVER) t += pcm->pause.at + pcm->pause.length - pause_from;
    return t;
}

int64_t delay_at(const snd_pcm_t* pcm, int64_t ns) {
    return pcm->delay_step.at != NEVER && ns >= pcm->delay_step.at ? pcm->delay_step.length
                                                                  : pcm->delay_ns;
}

void note(snd_pcm_t* pcm, const char* what, int64_t ns) {
    if (pcm->record != nullptr) fprintf(pcm->record, "%s %lld\n", what, (long long)ns);
}

// The runs the device has begun to consume, and that are whole (a frame
// after them was written), are heard: into the record.
void hear_runs(snd_pcm_t* pcm, bool whole_or_not = false) {
    while (pcm->run_count > 0) {
        Run& run = pcm->runs[pcm->run_first];
        if (run.frame >= pcm->hw) break;
        if (!whole_or_not && run.frame + run.length >= pcm->appl) break;
        int64_t frame, heard;
        if (pcm->instant) {
            frame = run.frame;
            heard = now_ns();
        } else {
            frame = pcm->start_device_frame + (run.frame - pcm->start_hw);
            const int64_t at = instant_of(pcm, frame);
            heard = pcm->opened_ns + at + delay_at(pcm, at);
        }
        if (pcm->record != nullptr)
            fprintf(pcm->record, "sound %lld %lld %lld\n", (long long)frame, (long long)heard,
                    (long long)run.length);
        pcm->run_first = (pcm->run_first + 1) % 4096;
        --pcm->run_count;
    }
}

void drop_unconsumed(snd_pcm_t* pcm) {
    hear_runs(pcm, true);
    pcm->appl = pcm->hw;
    pcm->run_count = 0;
}

// Brings the device up to now; false once it has failed.
bool update(snd_pcm_t* pcm) {
    const int64_t t = now_ns() - pcm->opened_ns;
    if (pcm->failed) return false;
    if (t >= pcm->crash_ns) {
        int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    if (t >= pcm->exit_ns) exit(3);
    if (!pcm->refused_noted && pcm->no_room.at != NEVER && t >= pcm->no_room.at + pcm->no_room.length) {
        pcm->refused_noted = true;
        note(pcm, "refused", pcm->refused);
    }
    if (t >= pcm->fail_ns) {
        pcm->failed = true;
        pcm->state = SND_PCM_STATE_DISCONNECTED;
        note(pcm, "fail", t + pcm->opened_ns);
        if (error_handler != nullptr) error_handler("fake", 0, "update", -ENODEV, "device %s", "gone");
        return false;
    }
    if (pcm->state != SND_PCM_STATE_RUNNING) return true;
    if (!pcm->dry_done && t >= pcm->dry_ns) {
        pcm->dry_done = true;
        pcm->dry = true;
        drop_unconsumed(pcm);
        note(pcm, "underrun", t + pcm->opened_ns);
    }
    if (pcm->dry) return true;
    if (pcm->instant) {
        pcm->hw = pcm->appl;
    } else {
        int64_t hw = pcm->start_hw + device_frame(pcm, t) - pcm->start_device_frame;
        if (hw >= pcm->appl) {
            hw = pcm->appl;
            pcm->hw = hw;
            hear_runs(pcm);
            pcm->state = SND_PCM_STATE_XRUN;
            note(pcm, "underrun", t + pcm->opened_ns);
            return true;
        }
        pcm->hw = hw;
    }
    hear_runs(pcm);
    if (!pcm->underrun_done && t >= pcm->underrun_ns) {
        pcm->underrun_done = true;
        drop_unconsumed(pcm);
        pcm->state = SND_PCM_STATE_XRUN;
        note(pcm, "underrun", t + pcm->opened_ns);
    }
    if (!pcm->pollerr_done && t >= pcm->pollerr_ns) {
        pcm->pollerr_done = true;
        pcm->pollerr_pending = true;
        drop_unconsumed(pcm);
        pcm->state = SND_PCM_STATE_XRUN;
        note(pcm, "underrun", t + pcm->opened_ns);
    }
    return true;
}

void start_running(snd_pcm_t* pcm) {
    pcm->state = SND_PCM_STATE_RUNNING;
    pcm->start_device_frame = device_frame(pcm, now_ns() - pcm->opened_ns);
    pcm->start_hw = pcm->hw;
}

void* device_thread(void* argument) {
    snd_pcm_t* pcm = static_cast<snd_pcm_t*>(argument);
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 500 * MS;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
    }
    pthread_mutex_lock(&pcm->lock);
    bool said = false;
    while (!pcm->closing) {
        if (said) {
            pthread_cond_wait(&pcm->wake, &pcm->lock);
        } else if (pthread_cond_timedwait(&pcm->wake, &pcm->lock, &until) == ETIMEDOUT) {
            said = true;
            if (pcm->chatter[0] != '\0') fprintf(stderr, "%s (from the thread)\n", pcm->chatter);
        }
    }
    pthread_mutex_unlock(&pcm->lock);
    return nullptr;
}

}  // namespace

extern "C" {

const char* snd_strerror(int error) {
    if (error == -ENODEV) return "No such device";
    return strerror(-error);
}

int snd_lib_error_set_handler(snd_lib_error_handler_t handler) {
    error_handler = handler;
    return 0;
}

int snd_pcm_open(snd_pcm_t** out, const char* name, snd_pcm_stream_t, int) {
    const char* missing = getenv("SOUND_DEVICE_MISSING");
    if (missing != nullptr && strcmp(missing, name) == 0) {
        if (error_handler != nullptr) error_handler("fake", 0, "open", -ENOENT, "Unknown PCM %s", name);
        return -ENOENT;
    }
    snd_pcm_t* pcm = static_cast<snd_pcm_t*>(calloc(1, sizeof(snd_pcm_t)));
    pcm->opened_ns = now_ns();
    pcm->rate = 48000.0 * (1.0 + double(number("SOUND_DEVICE_PPM", 0)) / 1e6);
    pcm->late_start_ns = number("SOUND_DEVICE_LATE_START", 0) * MS;
    pcm->delay_ns = number("SOUND_DEVICE_DELAY", 0) * MS;
    pcm->fail_ns = number("SOUND_DEVICE_FAIL", NEVER / MS) * MS;
    pcm->crash_ns = number("SOUND_DEVICE_CRASH", NEVER / MS) * MS;
    pcm->exit_ns = number("SOUND_DEVICE_EXIT", NEVER / MS) * MS;
    pcm->underrun_ns = number("SOUND_DEVICE_UNDERRUN", NEVER / MS) * MS;
    pcm->pollerr_ns = number("SOUND_DEVICE_POLLERR", NEVER / MS) * MS;
    pcm->dry_ns = number("SOUND_DEVICE_DRY", NEVER / MS) * MS;
    pcm->delay_step = stretch("SOUND_DEVICE_DELAY_STEP");
    pcm->pause = stretch("SOUND_DEVICE_PAUSE");
    pcm->no_room = stretch("SOUND_DEVICE_NO_ROOM");
    pcm->instant = number("SOUND_DEVICE_INSTANT", 0) != 0;
    const char* record = getenv("SOUND_DEVICE_RECORD");
    pcm->record = record != nullptr ? fopen(record, "we") : nullptr;
    if (pcm->record != nullptr) setvbuf(pcm->record, nullptr, _IOLBF, 0);
    pcm->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    pcm->state = SND_PCM_STATE_OPEN;
    const char* chatter = getenv("SOUND_DEVICE_CHATTER");
    snprintf(pcm->chatter, sizeof pcm->chatter, "%s", chatter != nullptr ? chatter : "");
    if (pcm->chatter[0] != '\0') fprintf(stderr, "%s (at the opening)\n", pcm->chatter);
    pthread_mutex_init(&pcm->lock, nullptr);
    pthread_cond_init(&pcm->wake, nullptr);
    pthread_create(&pcm->thread, nullptr, device_thread, pcm);
    note(pcm, "open", pcm->opened_ns);
    *out = pcm;
    return 0;
}

int snd_pcm_close(snd_pcm_t* pcm) {
    pthread_mutex_lock(&pcm->lock);
    pcm->closing = true;
    pthread_cond_signal(&pcm->wake);
    pthread_mutex_unlock(&pcm->lock);
    pthread_join(pcm->thread, nullptr);
    note(pcm, "close", now_ns());
    if (pcm->record != nullptr) fclose(pcm->record);
    close(pcm->timer);
    free(pcm);
    return 0;
}

int snd_pcm_hw_params_malloc(snd_pcm_hw_params_t** p) {
    *p = static_cast<snd_pcm_hw_params_t*>(calloc(1, sizeof(snd_pcm_hw_params_t)));
    return 0;
}
void snd_pcm_hw_params_free(snd_pcm_hw_params_t* p) { free(p); }
int snd_pcm_hw_params_any(snd_pcm_t*, snd_pcm_hw_params_t* p) {
    p->buffer_us = 40000;
    p->period_us = 20000;
    return 0;
}
int snd_pcm_hw_params_set_access(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_access_t access) {
    return access == SND_PCM_ACCESS_RW_INTERLEAVED ? 0 : -EINVAL;
}
int snd_pcm_hw_params_set_format(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_format_t format) {
    return format == SND_PCM_FORMAT_S16 ? 0 : -EINVAL;
}
int snd_pcm_hw_params_set_channels(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned channels) {
    return channels == 1 ? 0 : -EINVAL;
}
int snd_pcm_hw_params_set_rate(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned rate, int) {
    return rate == 48000 ? 0 : -EINVAL;
}
int snd_pcm_hw_params_set_buffer_time_near(snd_pcm_t*, snd_pcm_hw_params_t* p, unsigned* us, int*) {
    p->buffer_us = *us;
    return 0;
}
int snd_pcm_hw_params_set_period_time_near(snd_pcm_t*, snd_pcm_hw_params_t* p, unsigned* us, int*) {
    p->period_us = *us;
    return 0;
}
int snd_pcm_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* p) {
    p->buffer = int64_t(p->buffer_us) * 48000 / 1000000;
    p->period = int64_t(p->period_us) * 48000 / 1000000;
    pcm->buffer = p->buffer;
    pcm->period = p->period;
    pcm->avail_min = p->period;
    pcm->start_threshold = p->buffer;
    pcm->state = SND_PCM_STATE_PREPARED;
    return 0;
}
int snd_pcm_hw_params_get_buffer_size(const snd_pcm_hw_params_t* p, snd_pcm_uframes_t* v) {
    *v = snd_pcm_uframes_t(p->buffer);
    return 0;
}
int snd_pcm_hw_params_get_period_size(const snd_pcm_hw_params_t* p, snd_pcm_uframes_t* v, int*) {
    *v = snd_pcm_uframes_t(p->period);
    return 0;
}

int snd_pcm_sw_params_malloc(snd_pcm_sw_params_t** p) {
    *p = static_cast<snd_pcm_sw_params_t*>(calloc(1, sizeof(snd_pcm_sw_params_t)));
    return 0;
}
void snd_pcm_sw_params_free(snd_pcm_sw_params_t* p) { free(p); }
int snd_pcm_sw_params_current(snd_pcm_t* pcm, snd_pcm_sw_params_t* p) {
    p->start_threshold = pcm->start_threshold;
    p->avail_min = pcm->avail_min;
    return 0;
}
int snd_pcm_sw_params_set_start_threshold(snd_pcm_t*, snd_pcm_sw_params_t* p, snd_pcm_uframes_t v) {
    p->start_threshold = int64_t(v);
    return 0;
}
int snd_pcm_sw_params_set_avail_min(snd_pcm_t*, snd_pcm_sw_params_t* p, snd_pcm_uframes_t v) {
    p->avail_min = int64_t(v);
    return 0;
}
int snd_pcm_sw_params_set_tstamp_mode(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_tstamp_t) {
    return 0;
}
int snd_pcm_sw_params_set_tstamp_type(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_tstamp_type_t) {
    return 0;
}
int snd_pcm_sw_params(snd_pcm_t* pcm, snd_pcm_sw_params_t* p) {
    pcm->start_threshold = p->start_threshold;
    pcm->avail_min = p->avail_min;
    return 0;
}

int snd_pcm_status_malloc(snd_pcm_status_t** p) {
    *p = static_cast<snd_pcm_status_t*>(calloc(1, sizeof(snd_pcm_status_t)));
    return 0;
}
int snd_pcm_status(snd_pcm_t* pcm, snd_pcm_status_t* s) {
    if (!update(pcm)) return -ENODEV;
    const int64_t now = now_ns();
    s->state = pcm->state;
    s->delay = 0;
    if (!pcm->instant && pcm->state == SND_PCM_STATE_RUNNING)
        s->delay = snd_pcm_sframes_t(pcm->appl - pcm->hw +
                                     delay_at(pcm, now - pcm->opened_ns) * 48000 / 1000000000);
    s->stamp.tv_sec = time_t(now / 1000000000);
    s->stamp.tv_nsec = long(now % 1000000000);
    return 0;
}
snd_pcm_state_t snd_pcm_status_get_state(const snd_pcm_status_t* s) { return s->state; }
snd_pcm_sframes_t snd_pcm_status_get_delay(const snd_pcm_status_t* s) { return s->delay; }
void snd_pcm_status_get_htstamp(const snd_pcm_status_t* s, snd_htimestamp_t* stamp) {
    *stamp = s->stamp;
}

int snd_pcm_poll_descriptors_count(snd_pcm_t*) { return 1; }

// The timer goes off when the device has room for avail_min, or at once when
// something is to be said.
int snd_pcm_poll_descriptors(snd_pcm_t* pcm, struct pollfd* fds, unsigned space) {
    if (space < 1) return 0;
    update(pcm);
    int64_t at = 1;  // at once
    if (!pcm->failed && !pcm->pollerr_pending && pcm->state == SND_PCM_STATE_RUNNING &&
        !pcm->instant) {
        const int64_t room = pcm->buffer - (pcm->appl - pcm->hw);
        if (room < pcm->avail_min) {
            const int64_t frame =
                pcm->start_device_frame + (pcm->appl - pcm->buffer + pcm->avail_min - pcm->start_hw);
            at = pcm->opened_ns + instant_of(pcm, frame + 1);
        }
    }
    itimerspec when{};
    when.it_value.tv_sec = time_t(at / 1000000000);
    when.it_value.tv_nsec = long(at % 1000000000);
    timerfd_settime(pcm->timer, TFD_TIMER_ABSTIME, &when, nullptr);
    fds[0] = {pcm->timer, POLLIN, 0};
    return 1;
}

int snd_pcm_poll_descriptors_revents(snd_pcm_t* pcm, struct pollfd* fds, unsigned count,
                                     unsigned short* revents) {
    *revents = 0;
    if (count < 1 || fds[0].revents == 0) return 0;
    uint64_t expiries;
    (void)!read(pcm->timer, &expiries, sizeof expiries);
    if (!update(pcm)) {
        *revents = POLLERR | POLLHUP;
        return 0;
    }
    if (pcm->pollerr_pending) {
        *revents = POLLERR;
        return 0;
    }
    if (pcm->state == SND_PCM_STATE_XRUN) {
        *revents = POLLOUT | POLLERR;
        return 0;
    }
    if (pcm->buffer - (pcm->appl - pcm->hw) >= pcm->avail_min) *revents = POLLOUT;
    return 0;
}

snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t* pcm) {
    if (!update(pcm)) return -ENODEV;
    if (pcm->pollerr_pending) return 0;  // said by POLLERR alone
    if (pcm->state == SND_PCM_STATE_XRUN) return -EPIPE;
    return snd_pcm_sframes_t(pcm->buffer - (pcm->appl - pcm->hw));
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
    if (!update(pcm)) return -ENODEV;
    if (pcm->pollerr_pending) return -EAGAIN;
    if (pcm->state == SND_PCM_STATE_XRUN) return -EPIPE;
    if (pcm->no_room.holds(now_ns() - pcm->opened_ns)) {
        ++pcm->refused;
        return -EAGAIN;
    }
    if (pcm->dry) return -EAGAIN;
    int64_t count = pcm->buffer - (pcm->appl - pcm->hw);
    if (count > int64_t(size)) count = int64_t(size);
    if (count <= 0) return -EAGAIN;
    const int16_t* samples = static_cast<const int16_t*>(buffer);
    for (int64_t i = 0; i < count; ++i) {
        if (samples[i] == 0) continue;
        const int64_t frame = pcm->appl + i;
        if (pcm->run_count > 0) {
            Run& last = pcm->runs[(pcm->run_first + pcm->run_count - 1) % 4096];
            if (last.frame + last.length == frame) {
                ++last.length;
                continue;
            }
        }
        if (pcm->run_count == 4096) continue;
        pcm->runs[(pcm->run_first + pcm->run_count) % 4096] = {frame, 1};
        ++pcm->run_count;
    }
    pcm->appl += count;
    if (pcm->state == SND_PCM_STATE_PREPARED && pcm->appl - pcm->hw >= pcm->start_threshold)
        start_running(pcm);
    update(pcm);
    return snd_pcm_sframes_t(count);
}

snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm) {
    update(pcm);
    return pcm->state;
}

int snd_pcm_prepare(snd_pcm_t* pcm) {
    if (!update(pcm)) return -ENODEV;
    drop_unconsumed(pcm);
    pcm->pollerr_pending = false;
    pcm->dry = false;
    pcm->state = SND_PCM_STATE_PREPARED;
    note(pcm, "prepare", now_ns());
    return 0;
}

int snd_pcm_start(snd_pcm_t* pcm) {
    if (!update(pcm)) return -ENODEV;
    if (pcm->state != SND_PCM_STATE_PREPARED) return -EBADFD;
    start_running(pcm);
    return 0;
}

}  // extern "C"
