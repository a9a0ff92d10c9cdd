// Included first by every header of the platform's pure cores. Only the
// targets that link the core library (the terminal implementation, the fake
// platform, the tools and their tests) get the definition; the program's
// modules go through platform/platform.hpp and stop here if they reach past it.
// The tests of src/platform/core/NAME.cpp are in tests/core/NAME_test.cpp.
#pragma once

#ifndef PULSEGEN_PLATFORM_CORE
#error "the platform's pure cores serve the platform implementations; the program uses platform/platform.hpp"
#endif
