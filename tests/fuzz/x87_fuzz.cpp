// The extended arithmetic against the x87 instructions themselves (x86-64
// only). The input is one byte of operand kinds and two operands. For sum,
// difference, quotient, comparison and rounding to an integer:
// - where the instruction raises no invalid-operation, zero-divide or
//   overflow flag, the software returns a result with the same 80 bits;
// - where it raises one, the software stops with the matching run-time error:
//   invalid operation 207, zero divide 200, overflow 205.
// The one difference on purpose: a quiet NaN operand passes the hardware
// without a flag, while the software stops with 207 on any NaN (the program
// makes none). Besides: the widening of a single matches the instruction's
// load, and the store to six bytes keeps to its rule (nearest, halves away
// from zero, no gradual underflow, 205 above the range).
#if !defined(__x86_64__)
#error "this target compares with the x87 unit of x86-64"
#endif

#include <cmath>
#include <cstring>

#include "fuzz_check.hpp"
#include "real6_operands.hpp"

namespace {

constexpr uint16_t X87_INVALID = 1 << 0;
constexpr uint16_t X87_ZERO_DIVIDE = 1 << 2;
constexpr uint16_t X87_OVERFLOW = 1 << 3;

long double as_long_double(Extended x) {
    long double value = 0;
    std::memcpy(&value, &x.significand, 8);
    std::memcpy(reinterpret_cast<char*>(&value) + 8, &x.sign_exponent, 2);
    return value;
}

Extended as_extended(long double value) {
    Extended x{};
    std::memcpy(&x.significand, &value, 8);
    std::memcpy(&x.sign_exponent, reinterpret_cast<const char*>(&value) + 8, 2);
    return x;
}

// ---- One x87 instruction each, with the exception flags it raised ------------
// Operands are loaded b first, so that st(0) = a and st(1) = b, and the
// instruction writes st(0) = a op b.

struct X87Result {
    long double value;
    uint16_t status;  // the status word after the instruction: flags in bits 0 to 5
};

#define X87_BINARY(name, instruction)                                                  \
    X87Result name(long double a, long double b) {                                     \
        X87Result r{};                                                                 \
        asm volatile("fnclex\n\t"                                                      \
                     "fldt %[b]\n\t"                                                   \
                     "fldt %[a]\n\t" instruction " %%st(1), %%st\n\t"                   \
                     "fstpt %[value]\n\t"                                              \
                     "fstp %%st(0)\n\t"                                                \
                     "fnstsw %[status]"                                                \
                     : [value] "=m"(r.value), [status] "=m"(r.status)                  \
                     : [a] "m"(a), [b] "m"(b));                                        \
        return r;                                                                      \
    }

X87_BINARY(x87_sum, "fadd")
X87_BINARY(x87_difference, "fsub")
X87_BINARY(x87_quotient, "fdiv")

/// a < b by the ordered comparison, which flags any NaN as invalid.
X87Result x87_less(long double a, long double b, bool& below) {
    X87Result r{};
    uint8_t carry = 0;
    asm volatile("fnclex\n\t"
                 "fldt %[b]\n\t"
                 "fldt %[a]\n\t"
                 "fcomip %%st(1), %%st\n\t"
                 "setb %[carry]\n\t"
                 "fstp %%st(0)\n\t"
                 "fnstsw %[status]"
                 : [carry] "=q"(carry), [status] "=m"(r.status)
                 : [a] "m"(a), [b] "m"(b)
                 : "cc");
    below = carry != 0;
    return r;
}

/// The nearest 32-bit integer, ties to even (the default rounding).
X87Result x87_round(long double a, int32_t& integer) {
    X87Result r{};
    asm volatile("fnclex\n\t"
                 "fldt %[a]\n\t"
                 "fistpl %[integer]\n\t"
                 "fnstsw %[status]"
                 : [integer] "=m"(integer), [status] "=m"(r.status)
                 : [a] "m"(a));
    return r;
}

X87Result x87_load_single(uint32_t bits) {
    X87Result r{};
    float single;
    std::memcpy(&single, &bits, 4);
    asm volatile("fnclex\n\t"
                 "flds %[single]\n\t"
                 "fstpt %[value]\n\t"
                 "fnstsw %[status]"
                 : [value] "=m"(r.value), [status] "=m"(r.status)
                 : [single] "m"(single));
    return r;
}

constexpr uint16_t X87_STOPPING_FLAGS = X87_INVALID | X87_ZERO_DIVIDE | X87_OVERFLOW;

// The instructions and their operand order, checked once on values with known results.
void check_the_instructions() {
    bool below = false;
    int32_t integer = 0;
    FUZZ_CHECK(x87_sum(1.0L, 2.0L).value == 3.0L && x87_difference(1.0L, 2.0L).value == -1.0L &&
                   x87_quotient(1.0L, 2.0L).value == 0.5L,
               "the x87 helpers do not compute a op b");
    FUZZ_CHECK((x87_less(1.0L, 2.0L, below).status & X87_STOPPING_FLAGS) == 0 && below &&
                   (x87_less(2.0L, 1.0L, below).status & X87_STOPPING_FLAGS) == 0 && !below,
               "the x87 comparison does not give a < b");
    FUZZ_CHECK((x87_round(2.5L, integer).status & X87_STOPPING_FLAGS) == 0 && integer == 2 &&
                   (x87_round(3.5L, integer).status & X87_STOPPING_FLAGS) == 0 && integer == 4,
               "the x87 rounding is not to nearest even");
    FUZZ_CHECK(x87_quotient(1.0L, 0.0L).status & X87_ZERO_DIVIDE, "no zero-divide flag for 1 / 0");
}

bool is_nan(Extended x) {
    return (x.sign_exponent & 0x7FFF) == 0x7FFF && (x.significand & ~(UINT64_C(1) << 63)) != 0;
}

/// The run-time error that the software must stop with for these flags; 0 for none.
int expected_stop(uint16_t status) {
    if (status & X87_INVALID) return 207;
    if (status & X87_ZERO_DIVIDE) return 200;
    if (status & X87_OVERFLOW) return 205;
    return 0;
}

template <typename Operation>
void expect_as_hardware(const char* what, Extended a, Extended b, Operation software, X87Result hardware) {
    Extended result{};
    const int stop = stop_code_of(software, result);
    int expected = expected_stop(hardware.status);
    if (is_nan(a) || is_nan(b)) expected = 207;  // a quiet NaN too: see the top
    const Extended bits = as_extended(hardware.value);
    FUZZ_CHECK(stop == expected && (stop != 0 || (result.sign_exponent == bits.sign_exponent &&
                                                  result.significand == bits.significand)),
               "%s of {0x%04X, 0x%016llX} and {0x%04X, 0x%016llX}: the hardware gives {0x%04X, 0x%016llX} "
               "with flags 0x%02X (stop %d), the software {0x%04X, 0x%016llX} / stop %d",
               what, a.sign_exponent, (unsigned long long)a.significand, b.sign_exponent,
               (unsigned long long)b.significand, bits.sign_exponent, (unsigned long long)bits.significand,
               hardware.status & 0x3F, expected, result.sign_exponent, (unsigned long long)result.significand,
               stop);
}

void expect_comparison_as_hardware(Extended a, Extended b) {
    bool below = false;
    const X87Result hardware = x87_less(as_long_double(a), as_long_double(b), below);
    bool less = false;
    const int stop = stop_code_of([&] { return is_less(a, b); }, less);
    FUZZ_CHECK(stop == expected_stop(hardware.status) && (stop != 0 || less == below),
               "{0x%04X, 0x%016llX} < {0x%04X, 0x%016llX}: the hardware says %d with flags 0x%02X, the "
               "software %d / stop %d",
               a.sign_exponent, (unsigned long long)a.significand, b.sign_exponent,
               (unsigned long long)b.significand, below, hardware.status & 0x3F, less, stop);
}

void expect_rounding_as_hardware(Extended a) {
    int32_t integer = 0;
    const X87Result hardware = x87_round(as_long_double(a), integer);
    int32_t rounded = 0;
    const int stop = stop_code_of([&] { return round_to_integer(a); }, rounded);
    FUZZ_CHECK(stop == expected_stop(hardware.status) && (stop != 0 || rounded == integer),
               "round {0x%04X, 0x%016llX}: the hardware gives %d with flags 0x%02X, the software %d / stop %d",
               a.sign_exponent, (unsigned long long)a.significand, integer, hardware.status & 0x3F, rounded,
               stop);
}

void expect_single_as_hardware(uint32_t bits) {
    Extended software = single_to_extended(bits);
    const Extended hardware = as_extended(x87_load_single(bits).value);
    if (is_nan(software)) software.significand |= UINT64_C(1) << 62;  // the load quiets a NaN; we keep it
    FUZZ_CHECK(software.sign_exponent == hardware.sign_exponent && software.significand == hardware.significand,
               "single 0x%08X: the hardware loads {0x%04X, 0x%016llX}, the software {0x%04X, 0x%016llX}", bits,
               hardware.sign_exponent, (unsigned long long)hardware.significand, software.sign_exponent,
               (unsigned long long)software.significand);
}

/// The store's rule on values: the nearest six-byte real, halves away from
/// zero, +0 below 2^-128, the stop 205 from (2 - 2^-40) * 2^126 up (NaNs too).
void expect_store_rule(Extended x) {
    Real6 stored{};
    const int stop = stop_code_of([&] { return from_extended(x); }, stored);
    const long double value = as_long_double(x);
    const long double magnitude = std::fabs(value);
    if (std::isnan(value) || magnitude >= std::ldexp(2.0L - std::ldexp(1.0L, -40), 126)) {
        FUZZ_CHECK(stop == 205, "storing {0x%04X, 0x%016llX} gave stop %d, not 205", x.sign_exponent,
                   (unsigned long long)x.significand, stop);
        return;
    }
    FUZZ_CHECK(stop == 0, "storing {0x%04X, 0x%016llX} stopped with %d", x.sign_exponent,
               (unsigned long long)x.significand, stop);
    const long double back = as_long_double(to_extended(stored));
    if (magnitude < std::ldexp(1.0L, -128)) {
        FUZZ_CHECK(back == 0.0L && (stored.bytes[5] & 0x80) == 0 && stored.bytes[0] == 0,
                   "{0x%04X, 0x%016llX} below the range is not stored as +0", x.sign_exponent,
                   (unsigned long long)x.significand);
        return;
    }
    // Both lie within one six-byte unit of each other, so the difference is exact.
    const long double error = std::fabs(value - back);
    const long double half_unit = std::ldexp(1.0L, std::ilogb(value) - 40);
    const bool nearest = error < half_unit || (error == half_unit && std::fabs(back) > magnitude);
    FUZZ_CHECK(std::signbit(value) == std::signbit(back) && nearest,
               "{0x%04X, 0x%016llX} stored as %02X %02X %02X %02X %02X %02X", x.sign_exponent,
               (unsigned long long)x.significand, stored.bytes[0], stored.bytes[1], stored.bytes[2],
               stored.bytes[3], stored.bytes[4], stored.bytes[5]);
    const Real6 again = from_extended(to_extended(stored));
    FUZZ_CHECK(std::memcmp(again.bytes, stored.bytes, 6) == 0, "a stored value does not store as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool checked = (check_the_instructions(), true);
    (void)checked;
    FuzzedDataProvider input(data, size);
    const uint8_t kinds = input.ConsumeIntegral<uint8_t>();
    const Extended a = fuzz_operand(input, kinds & 3);
    const Extended b = fuzz_operand(input, (kinds >> 2) & 3);
    const long double a_hw = as_long_double(a), b_hw = as_long_double(b);

    expect_as_hardware("sum", a, b, [&] { return extended_sum(a, b); }, x87_sum(a_hw, b_hw));
    expect_as_hardware("difference", a, b, [&] { return extended_difference(a, b); }, x87_difference(a_hw, b_hw));
    expect_as_hardware("quotient", a, b, [&] { return extended_quotient(a, b); }, x87_quotient(a_hw, b_hw));
    expect_comparison_as_hardware(a, b);
    expect_comparison_as_hardware(b, a);
    expect_rounding_as_hardware(a);
    expect_store_rule(a);
    expect_single_as_hardware(uint32_t(b.significand >> 32) ^ b.sign_exponent);
    return 0;
}
