/*
 * Starts the platform first, because program_entry clears the screen straight away.
 */
#include "main/program.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    platform_start_up(argc, argv);
    program_entry();
}
