// The picture of the terminal implementation: its pieces, who calls whom,
// and the state at a glance. It declares nothing: each piece declares what
// it offers in a header of its own (NAME.hpp beside NAME.cpp), and includes
// only the headers of pieces on lower rows of the picture below. The build's
// tests read the includes and this picture, and fail on an include that
// runs up or sideways. The program sees none of this: it goes through
// platform/platform.hpp, which the pieces implement.
//
// The controlling terminal is opened once, non-blocking: keys are read and
// the screen is written without the program ever sitting in a read or a
// write, or waiting for the terminal; it waits in one poll (wait), where a
// signal's wake-up ends the wait. Signal handlers only note flags and wake
// the wait; the notes are acted on at the safe points (key_pressed,
// read_key, end_statement). Every way out passes through exits. Each pulse
// goes to every output in one list (outputs), and each output and source of
// keys is a row of the wait.
//
// ---- Who calls whom: each piece includes only pieces on rows below it -------
// layers:
//   process               start-up, the command line, terminate, run_error
//   command_line          the table of options, --help, --version
//   safe_points           key_pressed, read_key, end_statement: where noted signals are acted on
//   job_control           stop, continue, take the terminal again, look for fg, resize
//   exits                 every way out, written once; the fault handler
//   wait                  the one wait, driven by a list of sources
//   outputs               pulse_emitted, pulse_due_at: the list of outputs
//   run_limits            --count, --duration, --summary, --no-screen: the run's end and its sum
//   stream click jack     the outputs: --pulses's lines; --click's sound; --jack's click and clock
//   library_lines         what the sound libraries print, held and passed on at the end
//   keyboard              bytes to keys: the terminal's, --control's, --speed's presses
//   keys_from_elsewhere   --speed's presses, --control's FIFO
//   console               the screen model and what the terminal is sent
//   terminal              the terminal's descriptions, settings and output
//   signals               the handlers, which only note, and the wake-up pipe
//   standard_fds          fds 0 to 2 made safe; messages on standard error
//   wait_source clock identity   the leaves: a wait's row, the tick clock, the program's name
// end of layers
//
// ---- State at a glance: each piece of state, its one writer, what it means ----
//   writer          state                    handler?  meaning
//   signals.cpp     break_noted              yes       Ctrl-Break (SIGINT) waits to be acted on
//                   resize_noted             yes       SIGWINCH: take the new size
//                   stop_noted               yes       SIGTSTP: stop at the next safe point
//                   owner_in_question        yes       SIGCONT/TTIN/TTOU: whose is the terminal? not
//                                                      read or written until job control has looked
//                   ending_signal            yes       the signal that ends the program; 0 for none
//                   wake_pipe                yes       every handler writes a byte: ends the wait
//   terminal.cpp    held                     no        foreground, our settings on: read, write, set
//                   gone                     no        hung up: nothing more is read or written
//                   settings_changed         no        ours may be on: the restore puts them back
//                   modes_saved              no        the "Alt sends ESC" modes are saved on it
//                   backlog                  no        what the last write left over, kept whole
//                   absent                   no        no terminal at all: --no-screen, or one lost
//                                                      under nohup with an output
//                   (the restore also runs in the fault handler and at exit())
//   console.cpp     screen, charset          no        the 80x25 screen and what the terminal was sent
//   keyboard.cpp    terminal_keys            no        the terminal's bytes read, keys decoded,
//                                                      a sequence pending
//                   control_keys             no        the same for --control's bytes
//   wait.cpp        wake_timer, timer_set    no        a timerfd that ends a long sleep on time
//   keys_from_elsewhere.cpp: keys.
//                   presses_left, press_key  no        --speed's presses not yet taken; + or -
//                   presses_released         no        the main loop began: the presses are keys
//                   control_fd, fifo_*       no        --control's FIFO, read, held open to write;
//                                                      its device and inode, which PATH must name
//                   budget_*, step_since_read no       the pace: bytes left this tick; a step came
//                   watch_fd, both_fd        no        inotify on PATH's folder; it and the FIFO
//                   times_lost, *_ns         no        when control was lost and came back
//   safe_points.cpp activity, screen seen,   no        the idle rule: what the last key_pressed saw,
//                   tick_shown                         the last show's tick
//   outputs.cpp     due_tick                 no        the tick of the next pulse, as the generator said
//   job_control.cpp tick_looked_at           no        the last tick a background job looked for fg
//   stream.cpp      S (one struct): stream,  no        where the stream stands, what PATH was at the
//                   target, fd, checked_*,             check, the description written to; a FIFO's
//                   reader_came, waiting_*             reader came; a write found no room
//                   S.book                   no        the unsent lines, the numbers, the losses, what
//                                                      ended it: changed only through core/stream_book
//   click.cpp       sound (one struct,       no        playing or stopped; the device, the frames handed
//                   a note per field)                  over, its frames on the monotonic clock; L; rests
//                   sound.book               no        the clicks not yet heard and what became of each
//                                                      pulse: late, early, lost, underruns; the line at
//                                                      exit (the bookkeeping: core/click_book)
//   jack.cpp        out (one struct): state,  no       playing or the server gone; the client and its ports
//                   server_clock, plan,                the server's frames on the monotonic clock; L; the
//                   pulses gathered, counts            pulses of the tick under way; not played
//                   shared (one struct):     no (*)    what the callback plays, the cycles' starts it read,
//                   rings, render, cycles,             its counts; (*) written by JACK's threads (the
//                   xruns, server_gone                 process, xrun and shutdown callbacks): each field
//                                                      by one side only, atomics or one-way rings
//   library_lines         what the sound libraries print, held and passed on at the end
//   keyboard              bytes to keys: the terminal's, --control's, --speed's presses
//   keys_from_elsewhere   --speed's presses, --control's FIFO
//   console               the screen model and what the terminal is sent
//   terminal              the terminal's descriptions, settings and output
//   signals               the handlers, which only note, and the wake-up pipe
//   standard_fds          fds 0 to 2 made safe; messages on standard error
//   wait_source clock identity   the leaves: a wait's row, the tick clock, the program's name
// end of layers
//
// ---- State at a glance: each piece of state, its one writer, what it means ----
//   writer          state                    handler?  meaning
//   signals.cpp     break_noted              yes       Ctrl-Break (SIGINT) waits to be acted on
//                   resize_noted             yes       SIGWINCH: take the new size
//                   stop_noted               yes       SIGTSTP: stop at the next safe point
//                   owner_in_question        yes       SIGCONT/TTIN/TTOU: whose is the terminal? not
//                                                      read or written until job control has looked
//                   ending_signal            yes       the signal that ends the program; 0 for none
//                   wake_pipe                yes       every handler writes a byte: ends the wait
//   terminal.cpp    held                     no        foreground, our settings on: read, write, set
//                   gone                     no        hung up: nothing more is read or written
//                   settings_changed         no        ours may be on: the restore puts them back
//                   modes_saved              no        the "Alt sends ESC" modes are saved on it
//                   backlog                  no        what the last write left over, kept whole
//                   absent                   no        no terminal at all: --no-screen, or one lost
//                                                      under nohup with an output
//                   (the restore also runs in the fault handler and at exit())
//   console.cpp     screen, charset          no        the 80x25 screen and what the terminal was sent
//   keyboard.cpp    terminal_keys            no        the terminal's bytes read, keys decoded,
//                                                      a sequence pending
//                   control_keys             no        the same for --control's bytes
//   wait.cpp        wake_timer, timer_set    no        a timerfd that ends a long sleep on time
//   keys_from_elsewhere.cpp: keys.
//                   presses_left, press_key  no        --speed's presses not yet taken; + or -
//                   presses_released         no        the main loop began: the presses are keys
//                   control_fd, fifo_*       no        --control's FIFO, read, held open to write;
//                                                      its device and inode, which PATH must name
//                   budget_*, step_since_read no       the pace: bytes left this tick; a step came
//                   watch_fd, both_fd        no        inotify on PATH's folder; it and the FIFO
//                   times_lost, *_ns         no        when control was lost and came back
//   safe_points.cpp activity, screen seen,   no        the idle rule: what the last key_pressed saw,
//                   tick_shown                         the last show's tick
//   outputs.cpp     due_tick                 no        the tick of the next pulse, as the generator said
//   job_control.cpp tick_looked_at           no        the last tick a background job looked for fg
//   stream.cpp      S (one struct): stream,  no        where the stream stands, what PATH was at the
//                   target, fd, checked_*,             check, the description written to; a FIFO's
//                   reader_came, waiting_*             reader came; a write found no room
//                   S.book                   no        the unsent lines, the numbers, the losses, what
//                                                      ended it: changed only through core/stream_book
//   click.cpp       sound (one struct,       no        playing or stopped; the device, the frames handed
//                   a note per field)                  over, its frames on the monotonic clock; L; rests
//                   sound.book               no        the clicks not yet heard and what became of each
//                                                      pulse: late, early, lost, underruns; the line at
//                                                      exit (the bookkeeping: core/click_book)
//   jack.cpp        state, client, ports     no        playing or the server gone; the client and its ports
//                   server_clock, plan       no        the server's frames on the monotonic clock; L; the
//                   pulses gathered, counts  no        pulses of the tick under way; not played
//                   events, readings rings   no (*)    what the callback plays / the cycles' starts it read
//                   render, cycles, xruns    no (*)    (*) written by JACK's threads: the process callback,
//                   server_gone              no (*)        the xrun and shutdown callbacks; atomics or rings
//   library_lines   the pipe, stderr kept    no        what the sound libraries print, held till the end
//   clock.cpp       start, last_tick_read    no        tick 0's instant; what read_tick_count returned
//                   tick_not_read            no        --duration's end tick, read as the one before
//   standard_fds    standard_output_closed   no        fd 1 was closed at start
//   run_limits.cpp  limits: pulses_wanted,   no        --count's N; --duration's end tick and instant;
//                   end_*, summary,                    --summary, --no-screen, an output chosen; what
//                   pulses_counted, ...                the run counted, the last pulse's tick
