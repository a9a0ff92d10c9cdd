// presses: prints the speed walker's lists of presses, one list a line, the
// same bytes on every machine: the straight walks up from the start value,
// down and back up, and down from the top, then random lists whose long
// walks cross both ranges and run into both limits. The random lists come
// from a fixed seed and a linear congruential generator of its own, so that
// no library's generator decides them.
#include <cstdint>
#include <cstdio>

namespace {

// The generator's state, 31 bits; each call moves it on and gives bits 16-30.
uint32_t state = 20240611;

uint32_t next_random() {
    state = uint32_t((uint64_t(state) * 1103515245 + 12345) % 2147483648);
    return state / 65536;
}

}  // namespace

int main() {
    std::fputs("\n+170\n+169 +1\n-9\n-10\n+9991\n+9992\n+99999 -99999\n+10000 -10000 +170\n", stdout);
    for (int count = 1; count <= 9991; ++count)
        std::printf("+%d\n-%d +%d\n+9991 -%d\n", count, count, count, count);
    for (int line = 0; line < 10000; ++line) {
        const uint32_t groups = next_random() % 12 + 1;
        for (uint32_t group = 0; group < groups; ++group) {
            const char sign = next_random() % 2 == 0 ? '+' : '-';
            uint32_t count;
            switch (next_random() % 8) {
                case 0:  // across a range, often to a limit
                    count = next_random() % 12000 + 1;
                    break;
                case 1:
                case 2:  // across 18.0 and the interval roundings
                    count = next_random() % 400 + 1;
                    break;
                default:
                    count = next_random() % 30 + 1;
            }
            std::printf(group == 0 ? "%c%u" : " %c%u", sign, unsigned(count));
        }
        std::putchar('\n');
    }
    return std::fflush(stdout) != 0 || std::ferror(stdout) ? 1 : 0;
}
