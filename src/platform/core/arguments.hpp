// The command line as the program sees it: every word of argv split further
// at bytes 0 to 32, with no quoting and no limit on length or count. Bytes from
// 127 up belong to an argument. The pieces stay in argv; nothing is copied.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/core/platform_core.hpp"

struct ArgumentList {
    int word_count;  // argv words after the program's name
    char** words;    // argv + 1
    int count;       // arguments after the split
    // The argument found last, so that walking the list either way costs one step each.
    int found_index;                   // from 1; 0 when none has been looked up yet
    int found_word;                    // its word in `words`
    size_t found_start, found_length;  // its bytes within that word
};

/// Notes argv (argc entries, the program's name first) and counts its arguments.
void arguments_init(ArgumentList& list, int argc, char** argv);
/// Argument i, counting from 1; the empty text for i below 1 or past the count.
std::string_view arguments_get(ArgumentList& list, int i);
