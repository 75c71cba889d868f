# A folder that stands in for the Windows Subsystem for Linux: the kernel
# release, the interop registrations of binfmt_misc, and the host's C:
# drive with a reg.exe that is a script of the test's own.
#
# $wsl is the folder as the test sees it; $wsl_inside is the same folder as
# a program that runs in it sees it: the folder itself for a program that
# reads its files below the folder it runs in, empty for the root of a
# chroot.

reg_exe=mnt/c/Windows/System32/reg.exe

# wsl_stand_in: the files of a WSL 2 with interop enabled, and room for
# reg.exe. The kernel's release file is for programs that read it; one that
# asks uname() gets the release from qemu's -r.
wsl_stand_in() {
    mkdir -p "$wsl/etc" "$wsl/proc/sys/kernel" "$wsl/proc/sys/fs/binfmt_misc" "$wsl/mnt/c/Windows/System32"
    echo 5.15.167.4-microsoft-standard-WSL2 >"$wsl/proc/sys/kernel/osrelease"
    rm -f "$wsl"/proc/sys/fs/binfmt_misc/*
    interop WSLInterop enabled
}

# interop NAME enabled|disabled: the registration binfmt_misc shows in WSL.
interop() {
    printf '%s\ninterpreter /init\nflags: PF\noffset 0\nmagic 4d5a\n' "$2" >"$wsl/proc/sys/fs/binfmt_misc/$1"
}

# fake_reg_exe [PATH]: a reg.exe, at PATH below $wsl, that notes its
# arguments in $wsl/ran and the WSL_INTEROP it was given in $wsl/interop,
# then runs the shell commands on standard input.
fake_reg_exe() {
    local path=$wsl/${1:-$reg_exe}
    { echo '#!/bin/sh'; echo "echo \"\$*\" >>'$wsl_inside/ran'; echo \"\$WSL_INTEROP\" >'$wsl_inside/interop'"; cat; } >"$path"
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
# inherited it.
ended() {
    local i
    for i in $(seq 100); do
        kill -0 "$1" 2>/dev/null || return 0
        [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ] || return 0
        sleep 0.01
    done
    return 1
}
