/*
 * Turns a run-time error into an exception that stop_code_of catches.
 */
#include "platform/run_error.hpp"
#include "real6_operands.hpp"

// Throwing keeps the noreturn promise.
[[noreturn]] void run_error(int code) { throw RunErrorStop{code}; }
