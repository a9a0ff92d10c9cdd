#include "walk.hpp"

#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "controls/controls.hpp"
#include "generator/speed_ranges.hpp"
#include "startup/startup.hpp"
#include "state/state.hpp"

namespace {

// Every speed met so far and the speeds one press away from it. The result
// of a press depends on the speed alone, so each is computed once; a walk of
// thousands of presses is then thousands of table lookups.
struct SpeedNode {
    Real6 speed;
    int up, down;  // index of the next speed, -1 until first needed
};

std::vector<SpeedNode> nodes;
std::unordered_map<uint64_t, int> node_index;

uint64_t key_of(Real6 s) {
    uint64_t key = 0;
    for (uint8_t byte : s.bytes) key = key << 8 | byte;
    return key;
}

int node_of(Real6 s) {
    auto [where, added] = node_index.try_emplace(key_of(s), int(nodes.size()));
    if (added) nodes.push_back({s, -1, -1});
    return where->second;
}

int next_node(int node, char sign) {
    int known = sign == '+' ? nodes[size_t(node)].up : nodes[size_t(node)].down;
    if (known >= 0) return known;
    int next = node_of(speed_after_press(nodes[size_t(node)].speed, sign));
    (sign == '+' ? nodes[size_t(node)].up : nodes[size_t(node)].down) = next;
    return next;
}

int start_node() {
    static int start = -1;
    if (start < 0) {
        start_up();
        start = node_of(speed);
    }
    return start;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

Real6 speed_after_press(Real6 from, char sign) {
    speed = from;
    pulses_left = 0;  // a window as after start-up: the burst arithmetic of speed_up stays in range
    mark_tick = 0;
    if (sign == '+') {
        speed_up();
    } else {
        speed_down();
    }
    return speed;
}

bool walk_presses(std::string_view line, Real6& result) {
    int node = start_node();
    size_t i = 0;
    while (true) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i == line.size()) break;
        char sign = line[i++];
        if (sign != '+' && sign != '-') return false;
        uint64_t count = 0;
        size_t digits = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
            unsigned digit = unsigned(line[i] - '0');
            count = count > (UINT64_MAX - digit) / 10 ? UINT64_MAX : count * 10 + digit;  // saturates
        }
        if (digits == 0 || count == 0 || (i < line.size() && !is_blank(line[i]))) return false;
        // Presses move the speed one way only, so the first press that changes nothing ends the run.
        for (uint64_t press = 0; press < count; ++press) {
            int next = next_node(node, sign);
            if (next == node) break;
            node = next;
        }
    }
    result = nodes[size_t(node)].speed;
    return true;
}

std::string describe_speed(Real6 s) {
    char text[128];
    int length = 0;
    for (uint8_t byte : s.bytes) length += std::snprintf(text + length, sizeof text - size_t(length), "%02x", byte);
    speed = s;
    FixedText shown = fixed_text(to_extended(speed), 4, 1);
    bool burst = in_burst_range();
    int32_t n = burst ? pulses_per_tick() : ticks_per_pulse();
    length += std::snprintf(text + length, sizeof text - size_t(length), " \"%.*s\" %s %ld", shown.length,
                            shown.chars, burst ? "burst" : "interval", long(n));
    return std::string(text, size_t(length));
}
