// Equality and readable failure messages for the two formats.
#pragma once

#include <cstdio>
#include <cstring>
#include <ostream>

#include "real6/real6.hpp"

inline bool operator==(const Real6& a, const Real6& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

inline bool operator==(const Extended& a, const Extended& b) {
    return a.sign_exponent == b.sign_exponent && a.significand == b.significand;
}

/// Bytes in storage order: "81 01 00 00 00 00".
inline void PrintTo(const Real6& r, std::ostream* out) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X", r.bytes[0], r.bytes[1],
                  r.bytes[2], r.bytes[3], r.bytes[4], r.bytes[5]);
    *out << text;
}

/// As written in the tests: "{0x3FFF, 0x8000000000000000}".
inline void PrintTo(const Extended& x, std::ostream* out) {
    char text[32];
    std::snprintf(text, sizeof text, "{0x%04X, 0x%016llX}", unsigned(x.sign_exponent),
                  static_cast<unsigned long long>(x.significand));
    *out << text;
}
