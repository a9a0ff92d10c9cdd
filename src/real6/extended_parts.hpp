// An extended value taken apart into sign, binary exponent and a normalized
// significand: the form that the arithmetic and the decimal form work on.
// Private to real6/.
#pragma once

#include <cstdint>

#include "real6/real6.hpp"

// Exact intermediate results twice a significand wide.
__extension__ typedef unsigned __int128 uint128;

enum class ExtendedKind : uint8_t { ZERO, FINITE, INFINITE, NOT_A_NUMBER };

struct ExtendedParts {
    ExtendedKind kind;
    bool negative;
    int32_t exponent;      // FINITE: value = significand * 2^exponent
    uint64_t significand;  // FINITE: bit 63 set
};

/// Takes x apart; denormals, pseudo-denormals and unnormals are normalized so
/// that bit 63 of the significand is set (an unnormal zero is ZERO).
ExtendedParts split_extended(Extended x);
