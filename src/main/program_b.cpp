// The main module of pulsegen_b: the same entry and loop, with start_up
// placed inside this module instead of a module of its own.
#include "main/program.cpp"
#include "startup/startup.cpp"
