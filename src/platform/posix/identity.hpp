// The program's name and version, made by the build for each binary.
#pragma once

extern const char program_name[];     // "pulsegen" or "pulsegen_b": every message starts with it
extern const char program_version[];  // the project's version, "1.0.0"
