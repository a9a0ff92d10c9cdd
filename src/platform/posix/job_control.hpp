// Noted signals acted on: stop, continue, the terminal taken again, resize, an ending.
#pragma once

/// Acts on a noted ending signal (ends by it), SIGTSTP (stops), SIGCONT,
/// SIGTTIN, SIGTTOU (the terminal taken again if it is ours: raw mode, a
/// repaint), SIGWINCH (new size, repaint) and a terminal gone (ends). Not on
/// Ctrl-Break. While the terminal is not held, looks once a tick whether it
/// is ours again.
void job_control_act();
