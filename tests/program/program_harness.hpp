// What the behaviour tests share: a fresh fake for every test, the program's
// routines, and ways to reach a speed and read it back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "controls/controls.hpp"
#include "fake/fake_platform.hpp"
#include "generator/generator.hpp"
#include "main/program.hpp"
#include "real6/real6.hpp"
#include "screen/screen.hpp"
#include "startup/startup.hpp"
#include "state/state.hpp"

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { fake_reset(); }
};

/// The exact value of a six-byte real, decoded here from its bytes alone.
double real6_value(Real6 r);
/// The six bytes as twelve lowercase hex digits, byte 0 first.
std::string real6_hex(Real6 r);
/// The state right after start-up with no arguments, at the fake's current tick.
void start();
/// Applies presses such as "+31 -40" through speed_up and speed_down, at the fake's current tick.
void press(const char* presses);
/// Pulses that `steps` calls of generator_step emit at the fake's current tick.
int pulses_in_steps(int steps);
