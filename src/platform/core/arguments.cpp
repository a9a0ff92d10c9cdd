/*
 * Serves arguments by number without a table of them: one scan at the start counts them, and each
 * lookup walks forward or back from a remembered position. Both scanners take their starting point
 * by value and write their results only on success, so callers can pass the same variables for
 * both. arguments_init must run before arguments_get, and argv must outlive the list and the views
 * handed out.
 */
#include "platform/core/arguments.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

// Without the cast, bytes from 128 up would be negative where char is signed and would pass for
// separators.
static bool is_separator(char byte) { return static_cast<unsigned char>(byte) <= 32; }

// Finds the first argument at or after byte `start` of word `word`; false past the last word.
static bool next_from(const ArgumentList& list, int word, size_t start, int& found_word,
                      size_t& found_start, size_t& found_length) {
    // Only the first word is entered at `start`; the later ones are read from byte 0.
    for (; word < list.word_count; ++word, start = 0) {
        const char* text = list.words[word];
        while (text[start] != '\0' && is_separator(text[start])) ++start;
        if (text[start] == '\0') continue;
        size_t end = start;
        while (text[end] != '\0' && !is_separator(text[end])) ++end;
        found_word = word;
        found_start = start;
        found_length = end - start;
        return true;
    }
    return false;
}

// Finds the last argument that ends before byte `end` of word `word`.
static bool previous_from(const ArgumentList& list, int word, size_t end, int& found_word,
                          size_t& found_start, size_t& found_length) {
    for (; word >= 0; --word) {
        const char* text = list.words[word];
        while (end > 0 && is_separator(text[end - 1])) --end;
        if (end > 0) {
            size_t start = end;
            while (start > 0 && !is_separator(text[start - 1])) --start;
            found_word = word;
            found_start = start;
            found_length = end - start;
            return true;
        }
        // `end` belonged to the word just left; the word before is searched from its own end.
        if (word > 0) end = std::strlen(list.words[word - 1]);
    }
    return false;
}

void arguments_init(ArgumentList& list, int argc, char** argv) {
    list.word_count = argc > 1 ? argc - 1 : 0;
    list.words = argv + 1;
    list.found_index = 0;
    list.count = 0;
    int word = 0;
    size_t start = 0, length = 0;
    while (next_from(list, word, start, word, start, length)) {
        ++list.count;
        // Steps past the argument just counted, which would otherwise be found again without end.
        start += length;
    }
}

std::string_view arguments_get(ArgumentList& list, int i) {
    if (i < 1 || i > list.count) return {};
    // Walk from the argument found last, unless one end of the list is nearer.
    const int steps_from_found = list.found_index == 0 ? INT_MAX : std::abs(i - list.found_index);
    const int steps_from_first = i - 1;
    const int steps_from_last = list.count - i;
    // With 10 arguments, the 5th found last and the 9th wanted, the distances are 4, 8 and 1, so
    // the walk restarts at the 10th and goes back once. A first lookup has INT_MAX here and so
    // starts from an end.
    if (steps_from_first < steps_from_found || steps_from_last < steps_from_found) {
        if (steps_from_first <= steps_from_last) {
            list.found_index = 1;
            next_from(list, 0, 0, list.found_word, list.found_start, list.found_length);
        } else {
            list.found_index = list.count;
            const int last = list.word_count - 1;
            previous_from(list, last, std::strlen(list.words[last]), list.found_word,
                          list.found_start, list.found_length);
        }
    }
    while (list.found_index < i) {
        next_from(list, list.found_word, list.found_start + list.found_length, list.found_word,
                  list.found_start, list.found_length);
        ++list.found_index;
    }
    while (list.found_index > i) {
        // The found argument's first byte serves as the exclusive end, which keeps that argument
        // out of the search.
        previous_from(list, list.found_word, list.found_start, list.found_word, list.found_start,
                      list.found_length);
        --list.found_index;
    }
    return {list.words[list.found_word] + list.found_start, list.found_length};
}
