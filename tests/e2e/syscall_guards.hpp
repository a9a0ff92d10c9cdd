// System call filters that a test installs in a child just before its exec
// (PtyOptions::before_exec): a fault the child cannot tell from a real one,
// or a rule that ends the child the moment it breaks it. Each ends the child
// with 124 when the kernel refuses the filter.
#pragma once

/// Every attempt to change a terminal's settings fails with EIO, as on a
/// terminal that takes none: raw mode cannot be entered.
void refuse_terminal_settings();

/// Switching fd 0, 1 or 2 to non-blocking (fcntl F_SETFL with O_NONBLOCK,
/// ioctl FIONBIO) kills the process on the spot with SIGSYS: for children
/// whose fds 0 to 2 are blocking descriptions shared with the test, where
/// such a switch would change what the test holds, even for a moment.
void forbid_non_blocking_standard_fds();
