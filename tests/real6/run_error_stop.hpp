// The tests' run-time error stop: instead of ending the process, run_error
// throws the code and the message the platform would write, so a test can
// check both and carry on.
#pragma once

#include <string>

#include "real6/real6.hpp"

struct RunErrorStop {
    int code;             // the exit code of the stop
    std::string message;  // "Runtime error NNN at SSSS:OOOO.\r\n"
};

/// The location every stop of the tests reports.
constexpr uint32_t TEST_ERROR_LOCATION = 0x12AB0C3F;

/// Runs operation and returns the stop it ends in; a failure when it returns.
template <typename Operation>
RunErrorStop stop_of(Operation operation) {
    try {
        operation();
    } catch (const RunErrorStop& stop) {
        return stop;
    }
    return RunErrorStop{0, "(returned normally)"};
}
