// The program's texts as code page 866 bytes, written in the source as UTF-8
// so that they read as the Russian they are. Converted by the compiler: a
// character outside ASCII and the Russian alphabet does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

/// A text of at most Capacity code page 866 bytes, held by value.
template <size_t Capacity>
struct Cp866Text {
    char bytes[Capacity];
    size_t length;

    constexpr std::string_view view() const { return std::string_view(bytes, length); }
};

// Called only for characters that have no place in the table: being no
// constexpr function, it turns such a conversion into a compile error.
inline void character_outside_cp866_table() {}

/// Code page 866 byte of a code point of ASCII or the Russian alphabet.
constexpr uint8_t cp866_byte(uint32_t code_point) {
    if (code_point < 0x80) return uint8_t(code_point);
    if (code_point >= 0x410 && code_point <= 0x42F) return uint8_t(0x80 + (code_point - 0x410));  // А-Я
    if (code_point >= 0x430 && code_point <= 0x43F) return uint8_t(0xA0 + (code_point - 0x430));  // а-п
    if (code_point >= 0x440 && code_point <= 0x44F) return uint8_t(0xE0 + (code_point - 0x440));  // р-я
    if (code_point == 0x401) return 0xF0;                                                         // Ё
    if (code_point == 0x451) return 0xF1;                                                         // ё
    character_outside_cp866_table();
    return 0;
}

/// The code page 866 bytes of a UTF-8 string literal (its closing zero dropped).
template <size_t Size>
consteval Cp866Text<Size> cp866(const char (&utf8)[Size]) {
    Cp866Text<Size> text{};
    size_t i = 0;
    while (i + 1 < Size) {
        uint8_t lead = uint8_t(utf8[i]);
        uint32_t code_point = lead;
        int continuation = 0;
        if (lead >= 0xF0) {
            code_point = lead & 0x07;
            continuation = 3;
        } else if (lead >= 0xE0) {
            code_point = lead & 0x0F;
            continuation = 2;
        } else if (lead >= 0xC0) {
            code_point = lead & 0x1F;
            continuation = 1;
        }
        ++i;
        for (; continuation > 0; --continuation, ++i) code_point = (code_point << 6) | (uint8_t(utf8[i]) & 0x3F);
        text.bytes[text.length++] = char(cp866_byte(code_point));
    }
    return text;
}
