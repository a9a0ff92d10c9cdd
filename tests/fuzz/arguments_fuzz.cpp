// The argument splitter. The input is argv: its words are the pieces between
// 0 bytes, the first of them the program's name. Every argument, looked up in
// an order the input chooses (forward, backward, jumps, outside the count),
// must be the piece that a plain split at bytes 0 to 32 gives, pointing into
// its own word of argv.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/core/arguments.hpp"

namespace {

struct Piece {
    int word;  // in argv, counting the program's name as 0
    size_t start, length;
};

std::vector<Piece> reference_split(const std::vector<char*>& argv) {
    std::vector<Piece> pieces;
    for (size_t word = 1; word < argv.size(); ++word) {
        const std::string text = argv[word];
        size_t i = 0;
        while (i < text.size()) {
            if (static_cast<unsigned char>(text[i]) <= 32) {
                ++i;
                continue;
            }
            size_t start = i;
            while (i < text.size() && static_cast<unsigned char>(text[i]) > 32) ++i;
            pieces.push_back({int(word), start, i - start});
        }
    }
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    uint32_t order = input.ConsumeIntegral<uint32_t>();  // from the end of the input
    std::vector<char> text = input.ConsumeRemainingBytes<char>();
    text.push_back('\0');

    std::vector<char*> argv;
    for (size_t i = 0; i < text.size(); ++i)
        if (i == 0 || text[i - 1] == '\0') argv.push_back(&text[i]);
    argv.push_back(nullptr);
    const int argc = int(argv.size()) - 1;
    argv.pop_back();

    std::vector<Piece> expected = reference_split(argv);
    argv.push_back(nullptr);
    ArgumentList list;
    arguments_init(list, argc, argv.data());
    const int count = int(expected.size());
    FUZZ_CHECK(list.count == count, "%d arguments counted, %d expected", list.count, count);

    // First all forward, then all backward, then jumps of every size the input picks.
    std::vector<int> lookups;
    for (int i = 0; i <= count + 1; ++i) lookups.push_back(i);
    for (int i = count + 1; i >= 0; --i) lookups.push_back(i);
    for (int n = 0; n < 64 + 2 * count && n < 4096; ++n) {
        order = order * 1103515245 + 12345;
        const int span = count + 4;
        lookups.push_back(int((order >> 8) % uint32_t(span)) - 1);
    }
    for (int i : lookups) {
        std::string_view got = arguments_get(list, i);
        if (i < 1 || i > count) {
            FUZZ_CHECK(got.empty(), "argument %d of %d is \"%.*s\", not empty", i, count, int(got.size()),
                       got.data());
            continue;
        }
        const Piece& want = expected[size_t(i - 1)];
        const char* where = argv[size_t(want.word)] + want.start;
        FUZZ_CHECK(got.data() == where && got.size() == want.length,
                   "argument %d of %d is \"%.*s\", not \"%.*s\" (word %d from byte %zu)", i, count,
                   int(got.size()), got.data(), int(want.length), where, want.word, want.start);
    }
    return 0;
}
