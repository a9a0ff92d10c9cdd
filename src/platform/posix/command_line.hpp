// The command line's options: the table, --help, --version.
#pragma once

/// Acts on the command line's options, the words that begin with "--" before
/// a lone "--": --help and --version write to standard output and end the
/// program (1 when that write fails); a word that is no option of the table
/// is reported on standard error and ends it with 2, and so is a --control
/// that names --pulses's file. Touches no terminal.
/// The option words stay in the command line that the program scans.
void options_handle(int argc, char** argv);
