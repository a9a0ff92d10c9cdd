/*
 * Composes the program's status rows and help page out of fixed texts already turned into code
 * page 866 bytes at compile time. The status rows are rewritten in place, taking pulse_count and
 * speed straight from the shared state and leaving both unchanged. The help page instead takes
 * over the whole screen and holds it until a key arrives.
 */
#include "screen/screen.hpp"

#include "platform/platform.hpp"
#include "real6/real6.hpp"
#include "screen/cp866_text.hpp"
#include "state/state.hpp"

static constexpr auto PULSE_LABEL = cp866("Такт: ");
static constexpr auto SPEED_LABEL = cp866("Скорость работы: ");
static constexpr auto SPEED_UNIT = cp866(" тактов в секунду");
// Lengths count converted bytes, one per character: PULSE_LABEL is 6 here but takes 10 bytes in
// UTF-8. Changing a text stops the build until its number is changed too.
static_assert(PULSE_LABEL.length == 6 && SPEED_LABEL.length == 17 && SPEED_UNIT.length == 17);

static constexpr auto HELP_HEADING = cp866("Справка. ");
static constexpr auto HELP_CONTROLS = cp866("Управление:");
static constexpr auto HELP_MINUS = cp866("\"-\" - уменьшение скорости");
static constexpr auto HELP_PLUS = cp866("\"+\" - увеличение скорости");
static constexpr auto HELP_PARAMETERS = cp866("Параметры с командной строки:");
static constexpr auto HELP_ARGUMENT = cp866("\"/? - эта справка\"");
static constexpr auto HELP_PRESS_KEY = cp866("Нажмите любую клавишу для продолжения...");
static_assert(HELP_HEADING.length == 9 && HELP_CONTROLS.length == 11 && HELP_MINUS.length == 25 &&
              HELP_PLUS.length == 25 && HELP_PARAMETERS.length == 29 && HELP_ARGUMENT.length == 18 &&
              HELP_PRESS_KEY.length == 40);

// The width is a minimum, not a limit: 1.0 gets one blank in front, while 1000.0 takes six
// characters and pushes the unit right.
constexpr int SPEED_FIELD_WIDTH = 4;
constexpr int SPEED_DECIMALS = 1;

void show_status() {
    go_to(1, 1);
    write_text(PULSE_LABEL.view());
    write_integer(pulse_count);
    end_statement();
    // Each row is cleared behind its end: "-1." turning into "0." must not leave a stale ".".
    write_char('.');
    clear_to_row_end();
    end_line();
    end_statement();
    write_text(SPEED_LABEL.view());
    write_fixed(to_extended(speed), SPEED_FIELD_WIDTH, SPEED_DECIMALS);
    end_statement();
    write_text(SPEED_UNIT.view());
    clear_to_row_end();
    end_line();
    end_statement();
}

void show_help() {
    clear_screen();
    for (std::string_view line : {HELP_HEADING.view(), HELP_CONTROLS.view(), HELP_MINUS.view(), HELP_PLUS.view(),
                                  HELP_PARAMETERS.view(), HELP_ARGUMENT.view(), HELP_PRESS_KEY.view()}) {
        write_text(line);
        end_line();
        end_statement();
    }
    read_key();
    clear_screen();
}
