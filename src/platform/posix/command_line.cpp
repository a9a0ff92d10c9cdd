// The command line's options, acted on before anything else of the program
// runs. None of them touches the terminal: --help and --version write to
// standard output and end the program, an error goes to standard error.
//
// A new option is one row of OPTIONS and the procedure the row names; its
// line in the usage text comes from the row.
#include "platform/posix/command_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/core/option_words.hpp"
#include "platform/posix/click.hpp"
#include "platform/posix/identity.hpp"
#include "platform/posix/jack.hpp"
#include "platform/posix/keys_from_elsewhere.hpp"
#include "platform/posix/run_limits.hpp"
#include "platform/posix/standard_fds.hpp"
#include "platform/posix/stream.hpp"

// Turns the command line into calls, one for each option word. options_handle first has
// check_options go through the whole of argv against OPTIONS, and a fault ends in usage_error;
// only then does a second pass call each row's procedure, in argv order. The usage, the version
// and the messages are gathered in one static buffer by add, and leave through write in
// print_text_and_exit or through say. These paths end the process, so options_handle returns only
// for a run that is to start, after two checks that need every option to have acted.
static void show_usage(std::string_view);
// Declared ahead because the rows of OPTIONS hold both addresses. show_usage could not simply move
// above the table, since it loops over it. The parameter has no name: each row's procedure is
// passed a value, and these two have no use for one.
static void show_version(std::string_view);

// --pulses's word, kept to see that --control does not name the same file.
static std::string_view pulses_word;
// The view kept in pulses_word is a pointer and a length, no copy, so the characters must last
// until options_handle compares them at its end. With a second --pulses that gets this far, the
// later word is the one compared.
static void choose_pulses(std::string_view path) {
    stream_choose(path);
    pulses_word = path;
    run_limits_note_output();
}

// A bare --click arrives here as "default", put in by options_handle from the row. The output is
// noted here for run_limits; the procedure of a new option that counts as an output for
// --no-screen needs the same call.
static void choose_click(std::string_view device) {
    click_choose(device);
    run_limits_note_output();
}

// A bare --jack is accepted because its row has a default value: what counts is that the pointer
// is not null, not what the text holds.
static void choose_jack(std::string_view ports) {
    jack_choose(ports);
    run_limits_note_output();
}

// The second and the last field together decide about the value: no value name, none is taken; a
// value name alone, one is required; a value name and a default, it may be left out. The rows'
// order is the order in the usage text. Each line of a summary is indented by 19 blanks, so it may
// have 61 characters at most to stay within 80 columns, and the last one has no newline, which
// add_option_line supplies.
static const Option OPTIONS[] = {
    {"help", nullptr, "show this text and exit", show_usage},
    {"version", nullptr, "show the version and the licence and exit", show_version},
    {"pulses", "PATH",
     "also write each pulse to PATH (\"-\": standard output), as\n"
     "a line \"N SECONDS\": N counts from 1, SECONDS is the start of\n"
     "the pulse's tick since start-up, to the microsecond. Never\n"
     "waits for the reader: up to 1 MiB waits for it, and a line\n"
     "that finds that full is left out",
     choose_pulses},
    {"speed", "RATE",
     "start at RATE, as if \"+\" (or \"-\") had been pressed from 1.0\n"
     "up (or down) to it before the first pulse. RATE is written\n"
     "as the status shows it: digits, a point and one decimal,\n"
     "no leading zero (0.1, 18.0, 1000.1), from 0.1 to 1000.1",
     control_choose_speed},
    {"control", "PATH",
     "take every byte written into the FIFO PATH as a key typed\n"
     "at the keyboard: \"+\", \"-\", \";\", and ESC followed by 100 ms\n"
     "of silence is Esc. \"-\": a pipe or FIFO on standard input.\n"
     "The keyboard goes on working and writers may come and go;\n"
     "at most 128 bytes are taken a tick, the rest waits. A PATH\n"
     "that comes to name another FIFO is followed. The program\n"
     "needs read and write permission on the FIFO",
     control_choose_path},
    {"click", "DEVICE",
     "also play each pulse through ALSA on the sound device\n"
     "DEVICE (\"default\" when none is given; aplay -L lists\n"
     "them): one cycle of a 2 kHz square wave, at 48 kHz, at the\n"
     "start of the pulse's tick plus a latency L that stays the\n"
     "same all run, usually 50 ms; a burst's pulses follow back\n"
     "to back. The first tick waits (3 s at most) until the\n"
     "device plays; after that the sound never holds anything up",
     choose_click, "default"},
    {"jack", "PORT,...",
     "also play each pulse through JACK, as a client named after\n"
     "the program: a click (as --click's, at the server's rate)\n"
     "on its audio port \"click\" and a MIDI clock (0xF8) on its\n"
     "MIDI port \"clock\", a Start (0xFA) before the first and a\n"
     "Stop (0xFC) at the end, each at its tick's start plus L (two\n"
     "periods and 10 ms) to the frame. In the burst range a tick's\n"
     "clocks are spread evenly over the tick. Each PORT named, an\n"
     "audio or a MIDI input (jack_lsp -t lists them), is connected\n"
     "to the port of its kind before the first pulse",
     choose_jack, ""},
    {"count", "N",
     "end by itself, exit status 0, once the Nth pulse has been\n"
     "counted, shown, written to the stream and played (the\n"
     "sound waited for L + 100 ms at most): in the burst range\n"
     "that may be in the middle of a burst. N is digits only,\n"
     "from 1 to 9223372036854775807",
     run_limits_choose_count},
    {"duration", "SECONDS",
     "end the same way at the first tick edge at or after\n"
     "SECONDS from tick 0: the pulses of the ticks before it are\n"
     "the run's, none of that edge's tick. SECONDS is digits with\n"
     "an optional point and up to nine decimals (90, 2.5), above\n"
     "0 and at most 1000000000. With --count, the first to come\n"
     "ends the run",
     run_limits_choose_duration},
    {"summary", nullptr,
     "at the end, one line on standard error: the pulses\n"
     "counted, the seconds run, the rate achieved and the rate\n"
     "shown, which differ: the clock ticks 18.2065 times a\n"
     "second, and the generator counts 18",
     run_limits_choose_summary},
    {"no-screen", nullptr,
     "draw nothing and touch no terminal, which is then not\n"
     "needed: keys come only from --control, and --pulses,\n"
     "--click or --jack must be given. The run ends by --count,\n"
     "--duration, Esc through --control, a run-time error or a\n"
     "signal",
     run_limits_choose_no_screen},
};
// Passed beside the table, because an array handed to a function becomes a bare pointer; it
// follows by itself when a row is added.
static constexpr size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

// ---- Usage text (ASCII, lines within 80 columns) -------------------------------

static constexpr const char* DESCRIPTION =
    "An interactive clock-pulse generator for the terminal: it emits pulses at a\n"
    "rate you set, from 0.1 to 1000.1 a second in steps of 0.1. It counts them and\n"
    "shows the count and the rate, in Russian, on the top two rows of its 80x25\n"
    "screen, which it draws on the controlling terminal (on none with --no-screen).\n";

// The fixed texts below are spaced by hand to this same column, so a change here means spacing
// them again.
static constexpr size_t SUMMARY_COLUMN = 19;  // blanks and name before each option's summary

// "--" is no option but the end of them; it is listed with them.
static constexpr const char* END_OF_OPTIONS_LINE =
    "  --               end the options: the words after it are plain words\n";

// Written by hand, unlike the option lines: a change to the status passed to _exit in this file
// (0, 1 or 2) has to be made here too.
static constexpr const char* KEYS_SIGNALS_AND_EXIT_STATUS =
    "\n"
    "Keys:\n"
    "  +, keypad +      raise the rate by 0.1, up to 1000.1\n"
    "  -, keypad -      lower the rate by 0.1, down to 0.1; Alt+X does the same\n"
    "  ;, F1            show the help page (the count pauses); any key closes it\n"
    "  Esc              quit, leaving the last status on the screen\n"
    "  Every other key is ignored, Ctrl-C among them.\n"
    "\n"
    "Signals:\n"
    "  SIGINT           the break key (kill -INT): writes ^C, exit status 255\n"
    "  SIGTERM, SIGQUIT, SIGHUP and every other signal that ends a process\n"
    "                   restore the terminal and end the program by that signal\n"
    "  SIGTSTP          restore the terminal and stop; SIGCONT resumes\n"
    "  In the background (&, bg) the program leaves the terminal alone and goes on\n"
    "  counting; fg gives the terminal back to it.\n"
    "  Under nohup (SIGHUP ignored) a terminal that goes away ends nothing: with\n"
    "  --pulses, --click or --jack the run goes on as with --no-screen, else exit\n"
    "  status 1.\n"
    "\n"
    "Exit status:\n"
    "  0                Esc; the end of --count or --duration; --help, --version\n"
    "  1                no terminal to run on, or one that refuses raw mode; a\n"
    "                   system resource refused (too many open files); the\n"
    "                   terminal gone under nohup, with no output to go on for;\n"
    "                   or --help or --version could not write its text\n"
    "  2                an unknown option, an option's value missing or unwanted,\n"
    "                   a --pulses PATH that cannot be written to, a --speed RATE\n"
    "                   not written as above or out of range, a --control PATH\n"
    "                   that is no FIFO, cannot be opened or is the --pulses\n"
    "                   PATH too, a --click DEVICE that cannot be opened, a\n"
    "                   --jack without a JACK server or with a PORT unknown or\n"
    "                   of neither kind, a --count N or --duration SECONDS not\n"
    "                   written as above or out of range, a second --count or\n"
    "                   --duration, or --no-screen without --pulses, --click or\n"
    "                   --jack\n"
    "  255              the break key\n"
    "  200 205 207 215  a run-time error, its message on standard output\n"
    "  128+N            ended by signal N (as the shell reports it)\n"
    "\n";

// ---- Output --------------------------------------------------------------------

// The one text this run writes: the usage, the version or a message.
static char text[8192];
// Bytes of `text` in use. No NUL is kept after them: print_text_and_exit goes by this length, and
// text_as_string adds the NUL when one is needed.
static size_t text_length = 0;

// Bytes beyond the buffer's 8192 are dropped without a sign, so a longer text ends early instead
// of writing past the array.
static void add(std::string_view part) {
    for (char byte : part)
        if (text_length < sizeof text) text[text_length++] = byte;
}

// The text so far as a C string, for say().
static const char* text_as_string() {
    // With the buffer full the NUL takes the place of the last byte. text_length stays as it is,
    // so a later add would write over the NUL.
    text[text_length < sizeof text ? text_length : sizeof text - 1] = '\0';
    return text;
}

// `error` is an errno value, or 0 when write returned 0 and so set none. The text that could not
// be written is discarded and its buffer reused for the message; no caller needs it again, as this
// never returns.
[[noreturn]] static void fail_on_standard_output(int error) {
    text_length = 0;
    add("cannot write to standard output: ");
    add(error != 0 ? std::strerror(error) : "nothing written");
    say(text_as_string());
    _exit(1);
}

// A write error must not pass for success: `pulsegen --help >/dev/full` exits with 1.
[[noreturn]] static void print_text_and_exit() {
    // /dev/null stands in for a standard output that was closed: that is still a failure.
    if (standard_output_was_closed()) fail_on_standard_output(EBADF);
    // write may take only a part, into a pipe for instance: if 4096 of 5000 bytes are taken, the
    // next round starts 4096 further on with 904 left.
    const char* next = text;
    size_t left = text_length;
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, next, left);
        // Interrupted before a byte was taken, so the same write is simply made again.
        if (written < 0 && errno == EINTR) continue;
        // A return of 0 counts as a failure too; going on would repeat the same write without end.
        if (written <= 0) fail_on_standard_output(written < 0 ? errno : 0);
        next += written;
        left -= size_t(written);
    }
    // Some file systems report a failed write only here.
    if (close(STDOUT_FILENO) != 0 && errno != EINTR) fail_on_standard_output(errno);
    // Reached only once all the bytes were taken. _exit runs no exit handlers and flushes no stdio
    // buffers; the text needs neither, having gone out through write.
    _exit(0);
}

// ---- The options ---------------------------------------------------------------

// Blanks up to the summaries' column of the line that starts at `line_start`.
static void pad_to_summary(size_t line_start) {
    while (text_length - line_start < SUMMARY_COLUMN) add(" ");
}

// "  --NAME=VALUE", then the summary at its column (on a line of its own
// when the name leaves no room for two blanks).
static void add_option_line(const Option& option) {
    // An offset into `text`, not a column: the width of the line so far is text_length minus this.
    size_t line_start = text_length;
    add("  --");
    add(option.name);
    if (option.value_name != nullptr) {
        add(option.default_value != nullptr ? "[=" : "=");
        add(option.value_name);
        if (option.default_value != nullptr) add("]");
    }
    // "  --control=PATH" is 16 wide, 18 with two blanks, and stays on its summary's line; "
    // --click[=DEVICE]" is 18, 20 with them, and the summary moves to the next line, which is then
    // measured from its own start.
    if (text_length - line_start + 2 > SUMMARY_COLUMN) {
        add("\n");
        line_start = text_length;
    }
    pad_to_summary(line_start);
    // Byte by byte, so that the blanks go in right after each newline; a line that starts at the
    // current length gets all 19 of them.
    for (const char* c = option.summary; *c != '\0'; ++c) {
        add(std::string_view(c, 1));
        if (*c == '\n') pad_to_summary(text_length);
    }
    add("\n");
}

// Never returns to the loop in options_handle: the options before --help have acted by then, those
// after it have only been checked. text_length is not reset, because nothing that runs before this
// and returns adds to the buffer.
static void show_usage(std::string_view) {
    add("Usage: ");
    add(program_name);
    add(" [OPTION]... [/?]...\n");
    add(DESCRIPTION);
    add("\nOptions:\n");
    for (const Option& option : OPTIONS) add_option_line(option);
    add(END_OF_OPTIONS_LINE);
    add("Words that do not begin with \"--\" are plain. Of these only \"/?\" means\n"
        "something: it shows the help page before the generator starts, once for each\n"
        "\"/?\" (quote it for the shell: ");
    add(program_name);
    add(" '/?'). Every other word is ignored.\n"
        "\n"
        "In a script, a run of 1000 pulses at 100.0 a second into a pipe:\n"
        "  ");
    add(program_name);
    add(" --no-screen --speed=100.0 --count=1000 --pulses=- | consumer\n");
    add(KEYS_SIGNALS_AND_EXIT_STATUS);
    add("The manual: man ");
    add(program_name);
    add("\n");
    print_text_and_exit();
}

// Ends the program as show_usage does, so of --version and --help the one that comes first is
// shown.
static void show_version(std::string_view) {
    add(program_name);
    add(" ");
    add(program_version);
    add("\nCopyright (c) the pulsegen authors. MIT License; there is NO WARRANTY.\n");
    print_text_and_exit();
}

// ---- Reading the command line --------------------------------------------------

[[noreturn]] static void usage_error(const OptionCheck& check, char** argv) {
    // The check hands over only the word's index and the kind of fault, so the word is taken apart
    // again here.
    const OptionWord word = classify_word(argv[check.word]);
    char shown[121];
    text_length = 0;
    if (check.fault == OptionFault::UNKNOWN) {
        // The whole word is quoted here; for the other faults only the option's name is, without
        // the value given.
        printable_word(argv[check.word], shown, sizeof shown);
        add("unknown option '");
        add(shown);
        add("'");
    } else {
        printable_word(word.name, shown, sizeof shown);
        add("option '--");
        add(shown);
        if (check.fault == OptionFault::VALUE_MISSING) {
            // Used without a null test: this relies on check_options reporting a missing value
            // only for a name that is in OPTIONS, with a value name in its row. For --speed the
            // message begins "option '--speed' needs a value: --speed=RATE".
            const Option* option = find_option(word.name, OPTIONS, OPTION_COUNT);
            add("' needs a value: --");
            add(shown);
            add("=");
            add(option->value_name);
        } else {
            // Every fault but the two tested above ends up here, so a new kind of OptionFault
            // needs a branch of its own.
            add("' takes no value");
        }
    }
    add("; see '");
    add(program_name);
    add(" --help'");
    say(text_as_string());
    _exit(2);
}

// Because the check comes before the first action, `--pulses=out --bogus` exits with 2 before
// stream_choose is called.
void options_handle(int argc, char** argv) {
    const OptionCheck check = check_options(argc, argv, OPTIONS, OPTION_COUNT);
    if (check.fault != OptionFault::NONE) usage_error(check, argv);
    for (int i = 1; i < argc; ++i) {
        const OptionWord word = classify_word(argv[i]);
        if (word.kind == WordKind::END_OF_OPTIONS) break;
        // Plain words, "/?" among them, are passed over here; this loop does nothing with them.
        if (word.kind != WordKind::OPTION) continue;
        const Option* option = find_option(word.name, OPTIONS, OPTION_COUNT);
        // --click=X passes "X", and a bare --click passes "default". Without a default, word.value
        // is passed even when no value was given, as for --help; that also keeps a null
        // default_value from being made into a string_view, which is undefined.
        option->act(word.has_value || option->default_value == nullptr ? word.value
                                                                        : option->default_value);
    }
    // Only after the loop, since --pulses and --control may come in either order. Without --pulses
    // the view is still the empty one it started as.
    control_check_apart_from(pulses_word);
    // Last as well, because what an option depends on may come after it: in `--no-screen
    // --pulses=-` the output is noted only by the second word.
    run_limits_check();
}
