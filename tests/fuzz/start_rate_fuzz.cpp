// The rate of --speed. The input is RATE. An accepted RATE must be exactly
// the text the status shows for its tenth (so no two words name one rate and
// no word names a rate off the grid), and its presses must lead there from
// 1.0; a refused one must carry no presses.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/core/start_rate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view rate(reinterpret_cast<const char*>(data), size);
    const StartPresses p = start_presses(rate);
    const std::string shown(rate);
    if (p.fault != RateFault::NONE) {
        FUZZ_CHECK(p.key == 0 && p.count == 0, "\"%s\" refused with presses %c %d", shown.c_str(),
                   p.key, p.count);
        return 0;
    }
    FUZZ_CHECK((p.key == '+' && p.count >= 1 && p.count <= 9991) ||
                   (p.key == '-' && p.count >= 1 && p.count <= 9) || (p.key == 0 && p.count == 0),
               "\"%s\": presses %c %d", shown.c_str(), p.key, p.count);
    const int tenths = 10 + (p.key == '-' ? -p.count : p.count);
    const std::string canonical = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    FUZZ_CHECK(canonical == shown, "\"%s\" accepted as the tenth written \"%s\"", shown.c_str(),
               canonical.c_str());
    return 0;
}
