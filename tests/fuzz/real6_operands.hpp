// Extended operands from fuzz input, shared by the arithmetic's targets, and
// the run-time error stop that these targets see as an exception.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "real6/real6.hpp"

/// run_error throws this instead of ending the process.
struct RunErrorStop {
    int code;
};

/// Runs operation; the stop's code, or 0 when it returned (its result in `result`).
template <typename Result, typename Operation>
int stop_code_of(Operation operation, Result& result) {
    try {
        result = operation();
    } catch (const RunErrorStop& stop) {
        return stop.code;
    }
    return 0;
}

/// One operand, in the form that `kind` (0 to 3) names: any extended value
/// (unnormals given their integer bit, which the hardware requires), a
/// six-byte real widened, a single widened, or a value from a short list of
/// edges (the program's constants, zeros, infinities, NaNs, the range's ends).
inline Extended fuzz_operand(FuzzedDataProvider& input, int kind) {
    switch (kind) {
        case 0: {
            Extended x{input.ConsumeIntegral<uint16_t>(), input.ConsumeIntegral<uint64_t>()};
            if ((x.sign_exponent & 0x7FFF) != 0) x.significand |= UINT64_C(1) << 63;
            return x;
        }
        case 1: {
            Real6 r{};
            for (uint8_t& byte : r.bytes) byte = input.ConsumeIntegral<uint8_t>();
            return to_extended(r);
        }
        case 2:
            return single_to_extended(input.ConsumeIntegral<uint32_t>());
        default: {
            static constexpr Extended EDGES[] = {
                {0x4003, UINT64_C(0x9000000000000000)},  // 18.0
                {0x3FFB, UINT64_C(0xCCCCCCCCCD000000)},  // the step 0.1 as a six-byte real
                {0x4008, UINT64_C(0xFA00000000000000)},  // 1000
                {0x3FFF, UINT64_C(0x8000000000000000)},  // 1.0
                {0x0000, 0},                             // +0
                {0x8000, 0},                             // -0
                {0x7FFF, UINT64_C(0x8000000000000000)},  // +infinity
                {0xFFFF, UINT64_C(0x8000000000000000)},  // -infinity
                {0x7FFF, UINT64_C(0xC000000000000000)},  // a quiet NaN
                {0x7FFF, UINT64_C(0xA000000000000000)},  // a signalling NaN
                {0x7FFE, UINT64_MAX},                    // the largest finite value
                {0x0001, UINT64_C(0x8000000000000000)},  // the smallest normal value
                {0x0000, 1},                             // the smallest denormal
                {0x0000, UINT64_C(0x8000000000000001)},  // a pseudo-denormal
                {0x401D, UINT64_C(0xFFFFFFFF00000000)},  // 2^31 - 0.5
                {0xC01E, UINT64_C(0x8000000000000000)},  // -2^31
                {0x403E, UINT64_C(0x8000000000000000)},  // 2^63
                {0x3FFE, UINT64_C(0x8000000000000000)},  // 0.5
            };
            return EDGES[input.ConsumeIntegralInRange<size_t>(0, sizeof EDGES / sizeof EDGES[0] - 1)];
        }
    }
}
