#include "platform/core/option_words.hpp"

OptionWord classify_word(const char* word) {
    // The pieces are cut by hand: substr can throw, and the program calls nothing that does.
    if (word[0] != '-' || word[1] != '-') return {WordKind::PLAIN, {}, false, {}};
    if (word[2] == 0) return {WordKind::END_OF_OPTIONS, {}, false, {}};
    const std::string_view rest(word + 2);
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos) return {WordKind::OPTION, rest, false, {}};
    return {WordKind::OPTION, std::string_view(rest.data(), equals), true,
            std::string_view(rest.data() + equals + 1)};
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
        if (takes_value && !word.has_value && option->default_value == nullptr)
            return {OptionFault::VALUE_MISSING, i};
        if (!takes_value && word.has_value) return {OptionFault::VALUE_UNWANTED, i};
    }
    return {OptionFault::NONE, 0};
}

// The length of the well-formed UTF-8 character at word[at]: 2 to 4, or 0
// when none starts there (a stray or missing continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF).
static size_t utf8_length(std::string_view word, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(word[at]);
    size_t length = 0;
    unsigned char second_least = 0x80, second_most = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_least = 0xA0;  // below is overlong
        if (lead == 0xED) second_most = 0x9F;   // above are the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_least = 0x90;  // below is overlong
        if (lead == 0xF4) second_most = 0x8F;   // above is past U+10FFFF
    } else {
        return 0;
    }
    if (word.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(word[at + i]);
        const unsigned char least = i == 1 ? second_least : 0x80;
        const unsigned char most = i == 1 ? second_most : 0xBF;
        if (byte < least || byte > most) return 0;
    }
    return length;
}

/// One character of a word as printable_word shows it: `bytes` of the word,
/// shown as they are or, for a control, as one '?'.
struct ShownCharacter {
    size_t bytes;
    bool control;
    size_t shown_length() const { return control ? 1 : bytes; }
};

static ShownCharacter shown_character(std::string_view word, size_t at) {
    const unsigned char byte = static_cast<unsigned char>(word[at]);
    if (byte < 0x80) return {1, byte < 32 || byte == 127};
    const size_t length = utf8_length(word, at);
    if (length == 0) return {1, byte <= 0x9F};  // a lone byte: C1, or the locale's character
    const bool c1 = byte == 0xC2 && static_cast<unsigned char>(word[at + 1]) <= 0x9F;
    return {length, c1};  // U+0080-U+009F as UTF-8 is a C1 control too
}

size_t printable_word(std::string_view word, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    const size_t room = capacity - 1;
    size_t shown = 0;
    for (size_t at = 0; at < word.size();) {
        const ShownCharacter c = shown_character(word, at);
        shown += c.shown_length();
        at += c.bytes;
    }
    const bool cut = shown > room;
    const size_t kept = cut ? (room >= 3 ? room - 3 : 0) : room;
    size_t length = 0;
    for (size_t at = 0; at < word.size();) {
        const ShownCharacter c = shown_character(word, at);
        if (length + c.shown_length() > kept) break;  // only when cut: the rest fits otherwise
        if (c.control) {
            out[length++] = '?';
        } else {
            for (size_t i = 0; i < c.bytes; ++i) out[length++] = word[at + i];
        }
        at += c.bytes;
    }
    if (cut)
        for (size_t dot = 0; dot < 3 && length < room; ++dot) out[length++] = '.';
    out[length] = '\0';
    return length;
}
