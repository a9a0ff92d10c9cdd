/*
 * Turns a run-time error into an exception, its text copied by length into a string.
 */
#include "run_error_stop.hpp"

#include "platform/core/run_error_text.hpp"
#include "platform/platform.hpp"

[[noreturn]] void run_error(int code) {
    char text[RUN_ERROR_TEXT_LENGTH];
    int length = run_error_text(code, TEST_ERROR_LOCATION, text);
    throw RunErrorStop{code, std::string(text, size_t(length))};
}
