/*
 * Sorts command-line words into options and plain words, checks them against a table, and copies a
 * word with its ASCII controls masked. check_options walks argv, classifies each word in turn,
 * looks up an option's name and stops at the first fault or at "--". The name and value are views
 * into the argv string itself, so they hold only as long as it does.
 */
#include "platform/core/options.hpp"

OptionWord classify_word(const char* word) {
    const std::string_view text(word);
    if (text.substr(0, 2) != "--") return {WordKind::PLAIN, {}, false, {}};
    if (text.size() == 2) return {WordKind::END_OF_OPTIONS, {}, false, {}};
    const std::string_view rest = text.substr(2);
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos) return {WordKind::OPTION, rest, false, {}};
    // The first "=" divides the word: "--a=b=c" gives the name a and the value b=c.
    return {WordKind::OPTION, rest.substr(0, equals), true, rest.substr(equals + 1)};
}

const Option* find_option(std::string_view name, const Option* options, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (name == options[i].name) return &options[i];
    return nullptr;
}

OptionCheck check_options(int argc, char** argv, const Option* options, size_t count) {
    for (int i = 1; i < argc; ++i) {
        const OptionWord word = classify_word(argv[i]);
        if (word.kind == WordKind::END_OF_OPTIONS) break;
        if (word.kind == WordKind::PLAIN) continue;
        const Option* option = find_option(word.name, options, count);
        if (option == nullptr) return {OptionFault::UNKNOWN, i};
        const bool takes_value = option->value_name != nullptr;
        if (takes_value && !word.has_value) return {OptionFault::VALUE_MISSING, i};
        if (!takes_value && word.has_value) return {OptionFault::VALUE_UNWANTED, i};
    }
    return {OptionFault::NONE, 0};
}

size_t printable_word(std::string_view word, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    const size_t room = capacity - 1;
    const bool cut = word.size() > room;
    // Capacity 8 and a 10-byte word give room 7 and kept 4, with three dots after it; when room is
    // below 3, dots alone fill it.
    const size_t kept = cut ? (room >= 3 ? room - 3 : 0) : word.size();
    size_t length = 0;
    for (; length < kept; ++length) {
        const unsigned char byte = static_cast<unsigned char>(word[length]);
        out[length] = byte < 32 || byte == 127 ? '?' : char(byte);
    }
    if (cut)
        for (size_t dot = 0; dot < 3 && length < room; ++dot) out[length++] = '.';
    out[length] = '\0';
    return length;
}
