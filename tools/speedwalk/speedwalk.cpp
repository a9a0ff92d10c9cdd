// speedwalk: reads lists of presses from standard input, one list a line
// (such as "+31 -40 -1"), and prints for each where the speed ends up:
//   <bytes> "<shown>" <range> <n>
// An empty line is the start value. A line that is no list of presses is
// named on standard error and skipped; the exit status is then 2.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "walk.hpp"

int main() {
    char* line = nullptr;
    size_t capacity = 0;
    long number = 0;
    bool malformed = false;
    std::unordered_map<uint64_t, std::string> descriptions;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        ++number;
        std::string_view text(line, size_t(length));
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        Real6 result;
        if (!walk_presses(text, result)) {
            std::fprintf(stderr, "speedwalk: line %ld is not a list of presses: \"%.*s\"\n", number,
                         int(text.size()), text.data());
            malformed = true;
            continue;
        }
        uint64_t key = 0;
        for (uint8_t byte : result.bytes) key = key << 8 | byte;
        auto [where, added] = descriptions.try_emplace(key);
        if (added) where->second = describe_speed(result) + "\n";
        std::fwrite(where->second.data(), 1, where->second.size(), stdout);
    }
    std::free(line);
    return malformed ? 2 : 0;
}
