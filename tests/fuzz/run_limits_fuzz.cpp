// --count's N, --duration's SECONDS and the summary line. The input is the
// word, read as both. An accepted N is the digits of a number from 1 to
// 2^63 - 1 with at most leading zeros in front; an accepted SECONDS ends at a
// tick whose edge lies at or after it and whose edge before lies before it
// (checked in exact integers apart from the code's own formula); a refused
// word carries no value. The summary of the count over the duration's ticks
// always fits its capacity and is NUL-terminated.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/core/run_limits.hpp"

__extension__ typedef unsigned __int128 Wide;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view word(reinterpret_cast<const char*>(data), size);
    const std::string shown(word);

    const CountLimit count = read_count(word);
    if (count.fault != LimitFault::NONE) {
        FUZZ_CHECK(count.pulses == 0, "\"%s\" refused as a count with %llu", shown.c_str(),
                   (unsigned long long)count.pulses);
    } else {
        FUZZ_CHECK(count.pulses >= 1 && count.pulses <= COUNT_LIMIT_MAX, "\"%s\": %llu pulses",
                   shown.c_str(), (unsigned long long)count.pulses);
        size_t zeros = 0;
        while (zeros < shown.size() && shown[zeros] == '0') ++zeros;
        FUZZ_CHECK(shown.substr(zeros) == std::to_string(count.pulses), "\"%s\" accepted as %llu",
                   shown.c_str(), (unsigned long long)count.pulses);
    }

    const DurationLimit duration = read_duration(word);
    if (duration.fault != LimitFault::NONE) {
        FUZZ_CHECK(duration.end_tick == 0, "\"%s\" refused as a duration with tick %lld",
                   shown.c_str(), (long long)duration.end_tick);
        return 0;
    }
    // The word again, as nanoseconds, by hand: digits, then at most nine decimals.
    const size_t point = shown.find('.');
    const std::string whole = shown.substr(0, point);
    std::string decimals = point == std::string::npos ? "" : shown.substr(point + 1);
    FUZZ_CHECK(!whole.empty() && whole.find_first_not_of("0123456789") == std::string::npos &&
                   decimals.find_first_not_of("0123456789") == std::string::npos && decimals.size() <= 9 &&
                   (point == std::string::npos || !decimals.empty()),
               "\"%s\" accepted as a duration", shown.c_str());
    decimals.resize(9, '0');
    Wide ns = 0;
    for (char c : whole) ns = ns * 10 + Wide(c - '0');
    for (char c : decimals) ns = ns * 10 + Wide(c - '0');
    FUZZ_CHECK(ns > 0 && ns <= Wide(1000000000) * 1000000000, "\"%s\" out of range accepted", shown.c_str());
    // Edge k lies at k * 65536e9 / 1193182 ns: at or after ns, and edge k - 1 before it.
    const Wide k = Wide(duration.end_tick);
    FUZZ_CHECK(k >= 1 && k * 65536 * 1000000000 >= ns * 1193182 &&
                   (k - 1) * 65536 * 1000000000 < ns * 1193182,
               "\"%s\" ends at tick %lld", shown.c_str(), (long long)duration.end_tick);

    char line[SUMMARY_CAPACITY + 1];
    std::memset(line, '#', sizeof line);
    const size_t length =
        summary_text(count.fault == LimitFault::NONE ? count.pulses : 0, duration.end_tick, "1000.1",
                     line, SUMMARY_CAPACITY);
    FUZZ_CHECK(length < SUMMARY_CAPACITY && line[length] == '\0' && line[SUMMARY_CAPACITY] == '#',
               "\"%s\": a summary of %zu bytes", shown.c_str(), length);
    return 0;
}
