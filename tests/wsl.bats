#!/usr/bin/env bats
# The program in the Windows Subsystem for Linux: the Windows host answers,
# through its reg.exe, and every failure falls back to the distribution's
# locale files.
#
# CODEPAGES_FIXTURE reads WSL's files from proc/, etc/ and mnt/ below its
# working directory, so a folder stands in for WSL: the kernel release, the
# interop registrations, wsl.conf, and the host's C: drive with a reg.exe
# that is a script of the test's own. WINE64, where set, runs Wine's real
# reg.exe, with WINESERVER, in a prefix of this file's own.

load helpers

setup_file() {
    [ -n "${WINE64-}" ] || return 0
    # Wine writes the code pages of the locale that each of its programs
    # starts with into the prefix's registry, where reg.exe reads them; in a
    # prefix shared with other tests, their programs could write theirs
    # between the two.
    export WINEPREFIX=$BATS_FILE_TMPDIR/wineprefix
    "$BATS_TEST_DIRNAME/wine-session" start
}

teardown_file() {
    [ -z "${WINE64-}" ] || "$BATS_TEST_DIRNAME/wine-session" stop
}

reg_exe=mnt/c/Windows/System32/reg.exe

setup() {
    cd "$BATS_TEST_TMPDIR"
    mkdir -p etc proc/sys/kernel proc/sys/fs/binfmt_misc mnt/c/Windows/System32
    # The distribution's own answer, which every failure falls back to.
    printf 'LANG=ja_JP.UTF-8\n' >etc/locale.conf
    echo 5.15.167.4-microsoft-standard-WSL2 >proc/sys/kernel/osrelease
    interop WSLInterop enabled
}

# interop NAME enabled|disabled: the registration binfmt_misc shows in WSL.
interop() {
    printf '%s\ninterpreter /init\nflags: PF\noffset 0\nmagic 4d5a\n' "$2" >"proc/sys/fs/binfmt_misc/$1"
}

# fake_reg_exe [PATH]: a reg.exe that notes its arguments in ./ran and the
# WSL_INTEROP it was given in ./interop, then runs the shell commands on
# standard input.
fake_reg_exe() {
    local path=${1:-$reg_exe}
    { echo '#!/bin/sh'; echo "echo \"\$*\" >>'$PWD/ran'; echo \"\$WSL_INTEROP\" >'$PWD/interop'"; cat; } >"$path"
    chmod +x "$path"
}

# listing ACP OEMCP: the command that prints a listing of the key as
# Windows' reg.exe does, with ACP and OEMCP as given.
listing() {
    local key='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\CodePage'
    printf '\r\n%s\r\n' "$key" >"listing-$1-$2"
    printf '    %s    REG_SZ    %s\r\n' 1250 c_1250.NLS ACP "$1" OEMCP "$2" MACCP 10029 >>"listing-$1-$2"
    printf '\r\n%s\\EUDCCodeRange\r\n' "$key" >>"listing-$1-$2"
    echo "cat '$PWD/listing-$1-$2'"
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

@test "in WSL the host answers, through its reg.exe" {
    listing 1250 852 | fake_reg_exe
    run_program env WSL_INTEROP=/run/WSL/8_interop "$CODEPAGES_FIXTURE"
    assert_report 1250-852
    # Run once, with the query as its arguments, and the environment that
    # interop needs to reach Windows.
    [ "$(cat ran)" = 'query HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage' ]
    [ "$(cat interop)" = /run/WSL/8_interop ]
}

@test "WSL is known by either interop registration, in WSL 1 and 2" {
    listing 1250 852 | fake_reg_exe
    # osrelease | WSLInterop | WSLInterop-late ('-': none)
    while IFS='|' read -r release first late; do
        rm -f proc/sys/fs/binfmt_misc/*
        echo "$release" >proc/sys/kernel/osrelease
        [ "$first" = - ] || interop WSLInterop "$first"
        [ "$late" = - ] || interop WSLInterop-late "$late"
        run_program "$CODEPAGES_FIXTURE"
        assert_report 1250-852 || { echo "with $release, $first, $late"; return 1; }
    done <<'CASES'
5.15.167.4-microsoft-standard-WSL2|enabled|-
5.15.167.4-microsoft-standard-WSL2|-|enabled
5.15.167.4-microsoft-standard-WSL2|disabled|enabled
5.15.167.4-microsoft-standard-WSL2|enabled|disabled
4.4.0-19041-Microsoft|enabled|-
CASES
}

@test "every failure falls back to the distribution's answer" {
    # what goes wrong | whether reg.exe runs
    while IFS='|' read -r failure runs; do
        rm -f ran "$reg_exe" proc/sys/fs/binfmt_misc/*
        echo 5.15.167.4-microsoft-standard-WSL2 >proc/sys/kernel/osrelease
        interop WSLInterop enabled
        listing 1250 852 | fake_reg_exe
        case $failure in
        "not a WSL kernel") echo 6.1.0-28-amd64 >proc/sys/kernel/osrelease ;;
        "no interop") rm proc/sys/fs/binfmt_misc/WSLInterop ;;
        "interop disabled") interop WSLInterop disabled ;;
        "no reg.exe") rm "$reg_exe" ;;
        "reg.exe not executable") chmod -x "$reg_exe" ;;
        "exits 1") { listing 1250 852; echo 'exit 1'; } | fake_reg_exe ;;
        "killed") { listing 1250 852; echo 'kill -KILL $$'; } | fake_reg_exe ;;
        "prints nothing") echo true | fake_reg_exe ;;
        "only ACP") echo "printf '    ACP    REG_SZ    1250\r\n'" | fake_reg_exe ;;
        "garbage") echo "head -c 3000 /dev/urandom" | fake_reg_exe ;;
        "ACP 0") listing 0 852 | fake_reg_exe ;;
        "ACP 70000") listing 70000 852 | fake_reg_exe ;;
        "OEMCP not a number") listing 1250 x852 | fake_reg_exe ;;
        "more than 64 KiB") { listing 1250 852; echo 'head -c 70000 /dev/zero | tr "\0" " "'; } | fake_reg_exe ;;
        *) echo "unknown case: $failure"; return 1 ;;
        esac
        run_program "$CODEPAGES_FIXTURE"
        assert_report 932-932 || { echo "when $failure"; return 1; }
        if [ "$runs" = yes ]; then
            [ -e ran ] || { echo "reg.exe did not run when $failure"; return 1; }
        else
            [ ! -e ran ] || { echo "reg.exe ran when $failure"; return 1; }
        fi
    done <<'CASES'
not a WSL kernel|no
no interop|no
interop disabled|no
no reg.exe|no
reg.exe not executable|no
exits 1|yes
killed|yes
prints nothing|yes
only ACP|yes
garbage|yes
ACP 0|yes
ACP 70000|yes
OEMCP not a number|yes
more than 64 KiB|yes
CASES
}

@test "a reg.exe that hangs is given up on within the limit, and nothing it started is left" {
    # One that keeps its output open, and one that has closed it.
    for first in '' 'exec 1>&-;'; do
        rm -f pids
        echo "$first sleep 60 & echo \$\$ \$! >'$PWD/pids'; wait" | fake_reg_exe
        started=$(date +%s%N)
        run_program "$CODEPAGES_FIXTURE"
        took_ms=$((($(date +%s%N) - started) / 1000000))
        assert_report 932-932
        # The limit is 5 seconds.
        [ "$took_ms" -ge 5000 ] && [ "$took_ms" -lt 6000 ] || { echo "'$first': answered after $took_ms ms"; return 1; }
        read -r child grandchild <pids
        ended "$child" || { echo "'$first': reg.exe is still running"; return 1; }
        ended "$grandchild" || { echo "'$first': what reg.exe started is still running"; return 1; }
    done
}

@test "wsl.conf can mount Windows' drives elsewhere" {
    mkdir -p windir/c/Windows/System32
    listing 1250 852 | fake_reg_exe
    listing 1257 775 | fake_reg_exe windir/c/Windows/System32/reg.exe
    # wsl.conf | expected
    while IFS='|' read -r conf expected; do
        printf "${conf//@/$PWD}" >etc/wsl.conf
        run_program "$CODEPAGES_FIXTURE"
        assert_report "$expected" || { echo "with $conf"; return 1; }
    done <<'CASES'
[automount]\nroot = @/windir/\n|1257-775
[boot]\r\nsystemd=true\r\n[automount]\r\nenabled = true\r\nroot=@/windir\r\n|1257-775
[automount]\nroot = "@/windir/"\n|1257-775
[interop]\nroot = @/windir/\n|1250-852
[automount]\nroot = windir/\n|1250-852
[automount]\noptions = "metadata"\n|1250-852
CASES
}

@test "in WSL, failed delivery is not reported either" {
    # With standard output closed, the pipe from reg.exe takes its number.
    listing 1250 852 | fake_reg_exe
    assert_failed_delivery_ignored 8 "$CODEPAGES_FIXTURE"
    # With standard input closed too, the pipe takes 0 and 1: the end that
    # reg.exe writes to must still become its standard output.
    status=0
    "$CODEPAGES_FIXTURE" <&- >&- 2>err || status=$?
    [ "$status" -eq 8 ] && [ ! -s err ]
}

@test "Windows' own reg.exe, under Wine, gives the host's code pages" {
    [ -n "${WINE64-}" ] || skip "Wine (wine64) is not installed, or no Windows program is built here"
    # host locale | distribution locale | expected
    while read -r host distribution expected; do
        printf 'LANG=%s\n' "$distribution" >etc/locale.conf
        printf '#!/bin/sh\nLC_ALL=%s exec "%s" reg.exe "$@"\n' "$host" "$WINE64" >"$reg_exe"
        chmod +x "$reg_exe"
        started=$(date +%s%N)
        run_program "$CODEPAGES_FIXTURE"
        echo "host $host: $(cat out) in $((($(date +%s%N) - started) / 1000000)) ms" >&3
        assert_report "$expected" || { echo "host $host, distribution $distribution"; return 1; }
    done <<'CASES'
ru_RU.UTF-8 ja_JP.UTF-8 1251-866
ja_JP.UTF-8 ru_RU.UTF-8 932-932
el_GR.UTF-8 C.UTF-8 1253-737
CASES
}
