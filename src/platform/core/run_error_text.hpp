// The text of a run-time error stop, shared by every platform implementation.
#pragma once

#include <cstdint>

#include "platform/core/platform_core.hpp"

constexpr int RUN_ERROR_TEXT_LENGTH = 33;  // "Runtime error NNN at SSSS:OOOO.\r\n"

/// Writes "Runtime error " + code as three digits + " at " + location as
/// SSSS:OOOO (upper-case hex, high and low 16 bits) + ".\r\n"; returns the length.
int run_error_text(int code, uint32_t location, char out[RUN_ERROR_TEXT_LENGTH]);
