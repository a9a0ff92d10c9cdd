// keycodes: press keys, see the bytes each read() brought and the PC key
// bytes the decoder made of them. Three q's in a row quit.
//
// Sends nothing to the terminal but its own lines: no mode is set, so the keys
// arrive exactly as the program would see them (apart from xterm's Alt mode,
// which the program sets; start xterm with -xrm '*metaSendsEscape: true').

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <ctime>

#include "platform/core/charset.hpp"
#include "platform/core/key_decoder.hpp"

static int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Raw mode output needs its own CR LF.
static void print_keys(KeyDecoder& d, int& q_run) {
    if (!decoder_has_key(d)) return;
    std::printf("    keys:");
    while (decoder_has_key(d)) {
        uint8_t key = decoder_take_key(d);
        std::printf(" %u", key);
        q_run = key == 'q' ? q_run + 1 : 0;
    }
    std::printf("\r\n");
}

int main() {
    std::setlocale(LC_CTYPE, "");
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("keycodes: /dev/tty");
        return 1;
    }
    termios saved, raw;
    if (tcgetattr(fd, &saved) != 0) {
        std::perror("keycodes: tcgetattr");
        return 1;
    }
    raw = saved;
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_oflag &= ~OPOST;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag = (raw.c_cflag & ~(CSIZE | PARENB)) | CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);

    Charset charset = locale_charset();
    KeyDecoder decoder;
    decoder_init(decoder, &charset);
    std::printf("keycodes: press keys; three q's in a row quit. Charset: %s\r\n",
                charset.utf8 ? "UTF-8" : "8-bit codeset");
    int q_run = 0;
    while (q_run < 3) {
        int timeout_ms = -1;
        if (decoder_pending(decoder)) {
            int64_t left = decoder_deadline(decoder) - now_ns();
            timeout_ms = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready == 0) {
            decoder_expire(decoder, now_ns());
            std::printf("  (silence)\r\n");
            print_keys(decoder, q_run);
            continue;
        }
        if (ready < 0) continue;
        uint8_t bytes[256];
        ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0) break;
        int64_t at = now_ns();
        std::printf("  read %zd:", n);
        for (ssize_t i = 0; i < n; ++i) std::printf(" %02x", bytes[i]);
        std::printf("   ");
        for (ssize_t i = 0; i < n; ++i)
            std::printf("%c", bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : '.');
        std::printf("\r\n");
        for (ssize_t i = 0; i < n; ++i) decoder_feed(decoder, bytes[i], at);
        print_keys(decoder, q_run);
        std::fflush(stdout);
    }
    tcsetattr(fd, TCSANOW, &saved);
    return 0;
}
