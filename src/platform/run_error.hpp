// The stop of every checked operation. The arithmetic and the checked
// subtractions need only this of the platform.
#pragma once

/// Stops a failed checked operation: completes the console's output, writes
/// "Runtime error NNN at SSSS:OOOO." to standard output, exits with `code`.
[[noreturn]] void run_error(int code);
