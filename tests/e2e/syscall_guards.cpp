/*
 * Builds two seccomp filters as classic BPF programs and installs them on the calling process.
 * Each program loads the call number first, then the arguments it needs, and ends in a verdict.
 * Jump counts are relative, the number of instructions to skip, so adding or removing one means
 * recounting every jump across it.
 */
#include "syscall_guards.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

// The low 32 bits of argument `i` (fds, commands and flags all fit; little-endian).
constexpr unsigned argument(int i) { return unsigned(offsetof(seccomp_data, args) + 8 * i); }
constexpr unsigned SYSCALL_NUMBER = offsetof(seccomp_data, nr);

template <size_t N>
void install(sock_filter (&program)[N]) {
    // The kernel takes a filter from an unprivileged process only once no_new_privs is set, so
    // that call comes first. _exit skips the exit handlers and stdio buffers a forked child has
    // from its parent.
    sock_fprog filter{static_cast<unsigned short>(N), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        _exit(124);
}

}  // namespace

void refuse_terminal_settings() {
    // A TCSETS match skips 5 instructions to the EIO verdict; a call other than ioctl skips 8 to
    // the allow.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SYSCALL_NUMBER),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 8),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCSETS, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCSETSW, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCSETSF, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCSETS2, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCSETSW2, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCSETSF2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    install(program);
}

void forbid_non_blocking_standard_fds() {
    // The fd comparison is unsigned, so -1 counts as above 2 and is allowed. FIONBIO kills
    // whatever value its argument points to, as a filter cannot follow pointers.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SYSCALL_NUMBER),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 7, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // fcntl(fd <= 2, F_SETFL, flags with O_NONBLOCK)
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 2, 8, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETFL, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_NONBLOCK, 5, 4),
        // ioctl(fd <= 2, FIONBIO, ...)
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 2, 2, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FIONBIO, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    install(program);
}
