/*
 * Fills the caller's buffer front to back through one moving pointer, whose final distance from
 * the start is the length.
 */
#include "platform/core/run_error_text.hpp"

#include <cstring>

int run_error_text(int code, uint32_t location, char out[RUN_ERROR_TEXT_LENGTH]) {
    static const char HEX[] = "0123456789ABCDEF";
    char* p = out;
    std::memcpy(p, "Runtime error ", 14);
    p += 14;
    *p++ = char('0' + code / 100 % 10);
    *p++ = char('0' + code / 10 % 10);
    *p++ = char('0' + code % 10);
    std::memcpy(p, " at ", 4);
    p += 4;
    for (int shift = 28; shift >= 0; shift -= 4) {
        *p++ = HEX[(location >> shift) & 0xF];
        // Shift 16 gives the high half's last digit, so 0x12345678 becomes 1234:5678.
        if (shift == 16) *p++ = ':';
    }
    // Copies three bytes without the literal's NUL, which would overrun the 33.
    std::memcpy(p, ".\r\n", 3);
    p += 3;
    return int(p - out);
}
