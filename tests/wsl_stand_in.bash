# A folder that stands in for the Windows Subsystem for Linux: the kernel
# release, the interop registrations of binfmt_misc, the boot id, the
# folder of interop sockets, the temporary folder, and the host's C: drive
# with a reg.exe that is a script of the test's own, which notes what it
# was given in notes/, a folder that anyone may write to.
#
# It behaves as WSL does, as its source and its users show it: the interop
# registration stays enabled when wsl.conf switches interop off, and a
# Windows program then waits ten seconds and fails; /run/WSL is open to
# all, without the sticky bit, and WSL's own sockets in it are root's;
# under systemd, /run/WSL/1_interop is a link to init's socket.
#
# $wsl is the folder as the test sees it; $wsl_inside is the same folder as
# a program that runs in it sees it: the folder itself for a program that
# reads its files below the folder it runs in, empty for the root of a
# chroot.

reg_exe=mnt/c/Windows/System32/reg.exe

# wsl_stand_in: the files of a WSL 2 with interop enabled, and room for
# reg.exe. The kernel's release file is for programs that read it; one that
# asks uname() gets the release from qemu's -r. There is no boot id, so
# that no answer is kept, until new_boot makes one.
wsl_stand_in() {
    mkdir -p "$wsl/etc" "$wsl/proc/sys/kernel/random" "$wsl/proc/sys/fs/binfmt_misc" \
        "$wsl/mnt/c/Windows/System32" "$wsl/run/WSL" "$wsl/tmp" "$wsl/notes"
    chmod 1777 "$wsl/tmp" "$wsl/notes"
    chmod 0777 "$wsl/run/WSL"
    rm -f "$wsl/notes/interop-off"
    echo 5.15.167.4-microsoft-standard-WSL2 >"$wsl/proc/sys/kernel/osrelease"
    rm -f "$wsl"/proc/sys/fs/binfmt_misc/* "$wsl/proc/sys/kernel/random/boot_id"
    interop WSLInterop enabled
}

# new_boot: a boot id of its own, in $boot, as the kernel shows it.
new_boot() {
    boot=$(cat /proc/sys/kernel/random/uuid)
    echo "$boot" >"$wsl/proc/sys/kernel/random/boot_id"
}

# kept_file [UID]: the file that keeps the answer for the user UID (this
# one's by default), as the test sees it.
kept_file() {
    echo "$wsl/tmp/codepages-${1:-$(id -u)}"
}

# interop_socket PATH: a Unix socket at PATH below $wsl, as WSL's interop
# makes one. Its file stays once the socket that made it has closed.
interop_socket() {
    (cd "$wsl/$(dirname "$1")" && python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
        "$(basename "$1")")
}

# systemd_interop_link NAME: /run/WSL/1_interop, the link that WSL makes to
# init's socket, NAME in the folder, where init is not PID 1.
systemd_interop_link() {
    ln -s "$1" "$wsl/run/WSL/1_interop"
}

# interop_setting VALUE: wsl.conf sets `enabled` of [interop] to VALUE,
# which WSL takes as false where it is 0 or false in any case, quoted or
# not, and otherwise as true. False switches interop off: the registration
# stays enabled, as WSL 2 keeps it for the whole of its machine, and a
# Windows program started anyway, such as reg.exe, waits ten seconds and
# fails, as in WSL.
interop_setting() {
    local value=${1//\"/}
    printf '[interop]\nenabled = %s\n' "$1" >"$wsl/etc/wsl.conf"
    case ${value,,} in
    0 | false) touch "$wsl/notes/interop-off" ;;
    *) rm -f "$wsl/notes/interop-off" ;;
    esac
}

# without_close_range COMMAND...: runs COMMAND as on a kernel that has no
# close_range(), such as WSL 1's: a seccomp filter, which COMMAND and all
# it starts inherit, fails the call with ENOSYS. On x86-64 machines only;
# elsewhere it fails, saying so.
without_close_range() {
    python3 - "$@" <<'PYTHON'
import ctypes, os, platform, struct, sys
if platform.machine() != "x86_64":
    sys.exit("without_close_range: a filter for x86-64 only, not " + platform.machine())
# Load the architecture; other than x86-64, allow. Load the call's number;
# close_range (436), fail with ENOSYS (38); anything else, allow.
code = [(0x20, 0, 0, 4), (0x15, 0, 3, 0xC000003E), (0x20, 0, 0, 0), (0x15, 0, 1, 436),
        (0x06, 0, 0, 0x00050000 | 38), (0x06, 0, 0, 0x7FFF0000)]
program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *line) for line in code))
class Filter(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
if (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or
        libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(Filter(len(code), ctypes.addressof(program)))) != 0):
    sys.exit("without_close_range: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])
PYTHON
}

# ended_pid: the ID of a process that has ended and been reaped.
ended_pid() {
    sh -c 'echo $$'
}

# interop NAME enabled|disabled: the registration binfmt_misc shows in WSL.
interop() {
    printf '%s\ninterpreter /init\nflags: PF\noffset 0\nmagic 4d5a\n' "$2" >"$wsl/proc/sys/fs/binfmt_misc/$1"
}

# fake_reg_exe [PATH]: a reg.exe, at PATH below $wsl, that notes its
# arguments in notes/ran, a line a run, the WSL_INTEROP it was given in
# notes/interop and the folder it started in in notes/folder, then runs the
# shell commands on standard input; or, where interop is switched off,
# waits ten seconds and fails.
fake_reg_exe() {
    local path=$wsl/${1:-$reg_exe} notes=$wsl_inside/notes
    {
        echo '#!/bin/sh'
        echo "echo \"\$*\" >>'$notes/ran'; echo \"\$WSL_INTEROP\" >'$notes/interop'; pwd -P >'$notes/folder'"
        echo "[ ! -e '$notes/interop-off' ] || { sleep 10; exit 1; }"
        cat
    } >"$path"
    chmod +x "$path"
}

# listing ACP OEMCP: the command that prints a listing of the key as
# Windows' reg.exe does, with ACP and OEMCP as given.
listing() {
    local key='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\CodePage' file=listing-$1-$2
    printf '\r\n%s\r\n' "$key" >"$wsl/$file"
    printf '    %s    REG_SZ    %s\r\n' 1250 c_1250.NLS ACP "$1" OEMCP "$2" MACCP 10029 >>"$wsl/$file"
    printf '\r\n%s\\EUDCCodeRange\r\n' "$key" >>"$wsl/$file"
    echo "cat '$wsl_inside/$file'"
}

# Whether process $1 has ended: gone, or dead and not yet reaped by whoever
# inherited it. It is given 30 seconds, many times what a kill takes even
# on a busy machine; one that ends sooner is seen at once.
ended() {
    local i
    for i in $(seq 3000); do
        kill -0 "$1" 2>/dev/null || return 0
        [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ] || return 0
        sleep 0.01
    done
    return 1
}
