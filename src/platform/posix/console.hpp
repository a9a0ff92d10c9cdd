// The 80x25 screen model seen through the terminal.
#pragma once

#include <string_view>

#include "platform/core/charset.hpp"
#include "platform/core/screen_buffer.hpp"
#include "platform/posix/terminal.hpp"

/// A blank 80x25 screen seen through the terminal; the terminal's contents
/// unknown; the charset of the locale.
void console_start();
/// Code page 866 to the terminal's characters and back.
const Charset* console_charset();
/// Sends what changed, and with `sync_cursor` the cursor's position, in one
/// write; nothing while the terminal has not taken the last one.
void console_show(bool sync_cursor);
/// Sends what changed and puts the cursor where the shell's prompt is to
/// start, on a fresh line below what the terminal shows: the last output
/// before the program stops or ends. On a terminal that does not take it in
/// time, the window is sent afresh after the discard.
void console_leave();
/// Forgets what the terminal shows and sends the whole window.
void console_repaint();
/// Takes the terminal's new size; the next show repaints everything.
void console_resize();
/// True when cells or cursor differ from `seen`, which then takes them.
bool console_contents_changed(ScreenContents& seen);
/// The last speed field the status wrote, without its blanks in front ("18.0");
/// empty before the first.
std::string_view console_rate_shown();
