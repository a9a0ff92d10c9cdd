// The speed walker against the speeds that are known, and against a model of
// the arithmetic written here: the host's 80-bit long double for the sums
// and quotients, and a store of its own that rounds the significand's bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "walk.hpp"

namespace {

struct KnownWalk {
    const char* presses;
    const char* line;
};

TEST(SpeedWalk, KnownSequences) {
    const KnownWalk walks[] = {
        {"", "810000000000 \" 1.0\" interval 18"},
        {"+170", "851100000010 \"18.0\" burst 1"},         // 18.000000000494765
        {"+169", "85443333330f \"17.9\" interval 1"},      // 17.900000000488944
        {"+9991", "8a2f6066067a \"1000.1\" burst 56"},     // 1000.0999985178933
        {"+9991 +5", "8a2f6066067a \"1000.1\" burst 56"},  // no press goes past it
        {"+50000", "8a2f6066067a \"1000.1\" burst 56"},
        {"-9", "7dc3cccccc4c \" 0.1\" interval 180"},      // 0.0999999999988859
        {"-9 -5", "7dc3cccccc4c \" 0.1\" interval 180"},
        {"+30 -20000", "7dc3cccccc4c \" 0.1\" interval 180"},
        {"+31 -40", "7ddfcccccc4c \" 0.1\" interval 180"},       // 0.1000000000020691
        {"+31 -40 -1", "7ddfcccccc4c \" 0.1\" interval 180"},    // and there it stays
        {"+31 -40 -100", "7ddfcccccc4c \" 0.1\" interval 180"},
        {"+309 -20000", "7ddfcccccc4c \" 0.1\" interval 180"},
        {"+310 -20000", "7dd3cbcccc4c \" 0.1\" interval 180"},   // 0.09999999997160103
        {"+2549 -20000", "7dd3cbcccc4c \" 0.1\" interval 180"},
        {"+2550 -20000", "7dd3c3cccc4c \" 0.1\" interval 180"},  // 0.09999999973877038
        {"+9991 -20000", "7dd3c3cccc4c \" 0.1\" interval 180"},
        {"-2", "80cccccccc4c \" 0.8\" interval 23"},             // 0.7999999999992724
        {"+31 -33", "80d0cccccc4c \" 0.8\" interval 22"},        // 0.8000000000029104
        {"+14", "829999999919 \" 2.4\" interval 8"},             // 2.399999999997817
        {"+31 -17", "829a99999919 \" 2.4\" interval 7"},         // 2.400000000001455
        {"+110", "840a00000040 \"12.0\" interval 1"},            // 12.00000000014552
        {"+2550 -2440", "84f8ffffff3f \"12.0\" interval 2"},     // 11.999999999883585
        {"+260", "852300000058 \"27.0\" burst 2"},
        {"+441", "864866666634 \"45.1\" burst 3"},
        {"+1520", "880900000019 \"153.0\" burst 9"},
        {"\t+1  +1 \r", "819a99999919 \" 1.2\" interval 15"},
        {"+007", "819b99999959 \" 1.7\" interval 11"},
        {"+99999999999999999999999", "8a2f6066067a \"1000.1\" burst 56"},
    };
    for (const KnownWalk& walk : walks) {
        Real6 result;
        ASSERT_TRUE(walk_presses(walk.presses, result)) << walk.presses;
        EXPECT_EQ(describe_speed(result), walk.line) << walk.presses;
    }
}

TEST(SpeedWalk, RejectsWhatIsNoListOfPresses) {
    // A token is one sign followed at once by a count above zero, and blanks part the tokens:
    // "+1-1" and "+ 1" fail on that, "+0" and "-00" on the zero.
    for (const char* line : {"+", "-", "+0", "-00", "1", "+1-1", "+1,+2", "++1", "+ 1", "+1x", "x", "+-1", "*3"}) {
        Real6 result;
        EXPECT_FALSE(walk_presses(line, result)) << line;
    }
}

// ---- The model ------------------------------------------------------------

using Model = long double;

Model model_value(Real6 r) {
    if (r.bytes[0] == 0) return 0;
    uint64_t fraction = 0;
    for (int i = 5; i >= 1; --i) fraction = fraction << 8 | (i == 5 ? r.bytes[i] & 0x7F : r.bytes[i]);
    Model magnitude = std::ldexp(Model((uint64_t(1) << 39) | fraction), r.bytes[0] - 129 - 39);
    return (r.bytes[5] & 0x80) ? -magnitude : magnitude;
}

// The store on the bits of the 80-bit value: 40 bits kept, the 41st added.
Real6 model_store(Model x) {
    // In the 80-bit format the low eight bytes are the significand with its leading one explicit,
    // and the two after them hold sign and exponent; the tests that get here check
    // model_is_extended first.
    uint64_t significand;
    uint16_t sign_exponent;
    std::memcpy(&significand, &x, 8);
    std::memcpy(&sign_exponent, reinterpret_cast<const char*>(&x) + 8, 2);
    // Changes the bias from 16383 to 129, so 1.0 gets exponent byte 0x81.
    int exponent = (sign_exponent & 0x7FFF) - 16383 + 129;
    if (significand == 0 || exponent <= 0) return Real6{};
    uint64_t kept = (significand >> 24) + ((significand >> 23) & 1);
    // Rounding up forty one-bits carries into bit 40; half the significand with one more in the
    // exponent is the same value.
    if (kept >> 40) {
        kept >>= 1;
        ++exponent;
    }
    Real6 r{};
    r.bytes[0] = uint8_t(exponent);
    for (int i = 1; i <= 5; ++i) r.bytes[i] = uint8_t(kept >> (8 * (i - 1)));
    // Bit 7 of byte 5 holds the leading one here, which the format leaves out; the sign takes its
    // place.
    r.bytes[5] = uint8_t((r.bytes[5] & 0x7F) | ((sign_exponent & 0x8000) ? 0x80 : 0));
    return r;
}

// 0.1 as the six bytes hold it, rounded up and so slightly above 0.1, not the host's own 0.1.
const Model STEP = model_value(Real6{{0x7D, 0xCD, 0xCC, 0xCC, 0xCC, 0x4C}});
const Model MAXIMUM = 1000;

// Returns `from` unchanged when the press has no effect. A plus counts while the speed is below
// 1000: 9990 presses from 1.0 end just under 1000.0, so one more lands near 1000.1, and there it
// stops. A minus has two guards: 0.0999999999988859 is not above the step, while
// 0.1000000000020691 is, but would fall below half a step, so it stays too.
Real6 model_press(Real6 from, char sign) {
    Model s = model_value(from);
    if (sign == '+') return s < MAXIMUM ? model_store(s + STEP) : from;
    if (!(STEP < s)) return from;
    Real6 lowered = model_store(s - STEP);
    return model_value(lowered) < STEP - STEP / 2 ? from : lowered;
}

std::string model_description(Real6 s) {
    Model v = model_value(s);
    bool burst = v >= 18;
    // From 18 up n is the speed over 18, below that 18 over the speed, rounded to the nearest
    // whole number: 45.1 / 18 is about 2.506, so burst 3.
    long long n = std::llrint(burst ? v / 18 : 18 / v);
    char text[96];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x \"%4.1Lf\" %s %lld", s.bytes[0], s.bytes[1],
                  s.bytes[2], s.bytes[3], s.bytes[4], s.bytes[5], v, burst ? "burst" : "interval", n);
    return text;
}

uint64_t key_of(Real6 s) {
    uint64_t key = 0;
    for (uint8_t byte : s.bytes) key = key << 8 | byte;
    return key;
}

bool model_is_extended() { return std::numeric_limits<long double>::digits == 64; }

TEST(SpeedWalk, AgreesWithTheModelOnRandomPresses) {
    if (!model_is_extended()) GTEST_SKIP() << "long double is not the 80-bit format here";
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> tokens(1, 12);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> small(1, 40);
    std::uniform_int_distribution<int> large(41, 12000);
    for (int line_number = 0; line_number < 400; ++line_number) {
        std::string line;
        Real6 model = {{0x81, 0, 0, 0, 0, 0}};
        for (int t = tokens(random); t > 0; --t) {
            char sign = kind(random) < 5 ? '+' : '-';
            // About two in ten counts are large, up to 12000, enough to cross the whole range of
            // 10001 tenths and press on against its end.
            int count = kind(random) < 8 ? small(random) : large(random);
            line += std::string(1, sign) + std::to_string(count) + " ";
            for (int i = 0; i < count; ++i) {
                Real6 next = model_press(model, sign);
                // A press that changes nothing changes nothing when repeated, so the remaining
                // presses of this token can be skipped.
                if (key_of(next) == key_of(model)) break;
                model = next;
            }
        }
        Real6 walked;
        ASSERT_TRUE(walk_presses(line, walked)) << line;
        EXPECT_EQ(describe_speed(walked), model_description(model)) << line;
    }
}

TEST(SpeedWalk, ReachesExactly12919SpeedsEachNearATenth) {
    if (!model_is_extended()) GTEST_SKIP() << "long double is not the 80-bit format here";
    Real6 start;
    ASSERT_TRUE(walk_presses("", start));
    std::set<uint64_t> seen = {key_of(start)};
    std::deque<Real6> waiting = {start};
    std::map<long long, int> speeds_per_tenth;
    // Breadth-first walk from 1.0 over both signs; a speed is queued only when its key is new, so
    // the loop ends once no press leads to an unseen speed.
    while (!waiting.empty()) {
        Real6 s = waiting.front();
        waiting.pop_front();
        Model v = model_value(s);
        long long tenth = std::llround(v * 10);
        EXPECT_TRUE(tenth >= 1 && tenth <= 10001) << model_description(s);
        // The bound just holds at the top: 1000.0999985178933 is about 1.482e-6 short of 1000.1.
        EXPECT_LT(std::fabs(v - Model(tenth) / 10), 1.5e-6L) << model_description(s);
        ++speeds_per_tenth[tenth];
        for (char sign : {'+', '-'}) {
            Real6 next = speed_after_press(s, sign);
            // Checked for both presses from each speed reached, so agreement here carries over to
            // press sequences of any length made with speed_after_press.
            EXPECT_EQ(key_of(next), key_of(model_press(s, sign))) << sign << " from " << model_description(s);
            if (seen.insert(key_of(next)).second) waiting.push_back(next);
        }
    }
    EXPECT_EQ(seen.size(), 12919u);
    EXPECT_EQ(speeds_per_tenth.size(), 10001u);  // every tenth from 0.1 to 1000.1 is held
    int most = 0;
    for (auto [tenth, count] : speeds_per_tenth) most = std::max(most, count);
    EXPECT_LE(most, 4);
    EXPECT_EQ(speeds_per_tenth[179], 3);  // 17.9: three values
    EXPECT_EQ(speeds_per_tenth[180], 3);  // 18.0: three values
}

}  // namespace
