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
load wsl_stand_in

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

# The processes that a test starts to stand for live ones (sleep 3600 &)
# end with it, having lived as long as it needed, however long a busy
# machine made it.
teardown() {
    local job
    for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
    # And a reg.exe that should have ended with the program, where it did not.
    [ ! -s "$BATS_TEST_TMPDIR/regpid" ] || kill "$(cat "$BATS_TEST_TMPDIR/regpid")" 2>/dev/null || true
}

setup() {
    cd "$BATS_TEST_TMPDIR"
    wsl=$PWD wsl_inside=$PWD
    wsl_stand_in
    # The distribution's own answer, which every failure falls back to.
    printf 'LANG=ja_JP.UTF-8\n' >etc/locale.conf
}

@test "in WSL the host answers, through its reg.exe, whether the folder settings end in / or not" {
    listing 1250 852 | fake_reg_exe
    # The fixture's folders end in no /, the other's in one.
    for program in "$CODEPAGES_FIXTURE" "$CODEPAGES_FIXTURE_SLASHED"; do
        rm -f notes/ran notes/interop
        run_program env WSL_INTEROP=/run/WSL/8_interop "$program"
        assert_report 1250-852 || { echo "$program"; return 1; }
        # Run once, with the query as its arguments, and the environment that
        # interop needs to reach Windows.
        [ "$(cat notes/ran)" = 'query HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage' ]
        [ "$(cat notes/interop)" = /run/WSL/8_interop ]
    done
}

@test "reg.exe gets the whole environment, however large, and no descriptor but 0, 1 and 2" {
    # Two variables of 100 KB each; and a descriptor that the caller leaves
    # open across exec, as `exec 5>file` does.
    {
        listing 1250 852
        echo "printf '%s %s\n' \"\${#BIG1}\" \"\${#BIG2}\" >'$PWD/sizes'"
        echo "ls -l /proc/\$\$/fd/ >'$PWD/fds'"
    } | fake_reg_exe
    big=$(head -c 100000 /dev/zero | tr '\0' x)
    run_program env BIG1="$big" BIG2="$big" WSL_INTEROP=/run/WSL/8_interop sh -c 'exec 5>"$1"; exec "$2"' sh stray "$CODEPAGES_FIXTURE"
    assert_report 1250-852
    [ "$(cat sizes)" = '100000 100000' ]
    [ "$(cat notes/interop)" = /run/WSL/8_interop ]
    # Besides /dev/null on 0 and 2, the shell that runs reg.exe has the
    # script open, the file of its `ls` on 1 and, moved aside meanwhile, its
    # standard output, the one pipe. Nothing else, no other pipe.
    grep -q ' 0 -> /dev/null$' fds && grep -q ' 2 -> /dev/null$' fds || { cat fds; return 1; }
    pipe=$(sed -n 's/.* -> \(pipe:.*\)$/\1/p' fds | sort -u)
    [[ "$pipe" =~ ^pipe:\[[0-9]+\]$ ]] || { cat fds; return 1; }
    sed -n 's/.* -> //p' fds | sort -u >targets
    printf '%s\n' /dev/null "$PWD/fds" "$PWD/$reg_exe" "$pipe" | sort >expected
    diff expected targets
}

@test "the answer comes through whether the caller ignores or blocks SIGCHLD" {
    listing 1250 852 | fake_reg_exe
    # Both survive exec: an ignored signal stays ignored, a blocked one blocked.
    run_program perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV or die' -- "$CODEPAGES_FIXTURE"
    assert_report 1250-852
    run_program perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGCHLD)) or die; exec @ARGV or die' -- "$CODEPAGES_FIXTURE"
    assert_report 1250-852
}

@test "reg.exe ends with the program, however the program is ended" {
    for signal in INT TERM KILL; do
        rm -f regpid
        # A reg.exe that would outlive any wait of the test, however busy
        # the machine, unless it dies with the program.
        echo "echo \$\$ >'$PWD/regpid.new'; mv '$PWD/regpid.new' '$PWD/regpid'; exec sleep 3600" | fake_reg_exe
        # As a terminal's Ctrl-C, `timeout` or the OOM killer would: the
        # signal at its default, as a shell leaves SIGINT ignored in the
        # background.
        perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' -- "$CODEPAGES_FIXTURE" >out 2>err &
        program=$!
        for _ in $(seq 3000); do [ -e regpid ] && break; sleep 0.01; done
        [ -e regpid ] || { echo "$signal: reg.exe did not start"; return 1; }
        kill -s "$signal" "$program"
        status=0
        wait "$program" || status=$?
        [ "$status" -gt 128 ] || { echo "$signal: the program ended with $status"; return 1; }
        ended "$(cat regpid)" || { echo "$signal: reg.exe still runs"; return 1; }
    done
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
        rm -f notes/ran "$reg_exe" proc/sys/fs/binfmt_misc/*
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
            [ -e notes/ran ] || { echo "reg.exe did not run when $failure"; return 1; }
        else
            [ ! -e notes/ran ] || { echo "reg.exe ran when $failure"; return 1; }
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
        # The limit is 5 seconds; the bound above it is many times what
        # giving up takes, and far short of what waiting for reg.exe or for
        # what it started would take, however busy the machine.
        [ "$took_ms" -ge 5000 ] && [ "$took_ms" -lt 30000 ] || { echo "'$first': answered after $took_ms ms"; return 1; }
        read -r child grandchild <pids
        ended "$child" || { echo "'$first': reg.exe is still running"; return 1; }
        ended "$grandchild" || { echo "'$first': what reg.exe started is still running"; return 1; }
    done
}

@test "wsl.conf can mount Windows' drives elsewhere, as WSL reads it" {
    mkdir -p windir/c/Windows/System32 "win dir/c/Windows/System32"
    listing 1250 852 | fake_reg_exe
    listing 1257 775 | fake_reg_exe windir/c/Windows/System32/reg.exe
    listing 1257 775 | fake_reg_exe "win dir/c/Windows/System32/reg.exe"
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
[Automount]\nRoot = @/windir/\n|1257-775
[automount]\nroot = @/windir/ # drives\n|1257-775
[automount] # comment\nroot = @/windir/\n|1257-775
[automount]\r\nroot = "@/win dir/"\r\n|1257-775
[automount]\nroot = @/windir/\nroot = /mnt/\n|1257-775
[automount]\nroot = @/mnt/\nroot = @/windir/\n|1250-852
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
    # With 1 and 2 closed and 0 open, the pipe takes 1 and 2: /dev/null must
    # not go to 2 before the pipe's end there has gone to 1.
    status=0
    "$CODEPAGES_FIXTURE" >&- 2>&- || status=$?
    [ "$status" -eq 8 ]
}

@test "Windows' own reg.exe, under Wine, gives the host's code pages" {
    [ -n "${WINE64-}" ] || skip "Wine (wine64) is not installed, or no Windows program is built here"
    query='query HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage'
    # host locale | distribution locale | expected
    while read -r host distribution expected; do
        printf 'LANG=%s\n' "$distribution" >etc/locale.conf
        # What Wine's reg.exe prints for the program's query, asked for
        # first, without the program's limit of 5 seconds, which Wine's start
        # could pass on a busy machine; then printed by the host's reg.exe,
        # which must be asked the same.
        # shellcheck disable=SC2086 # the query's words
        LC_ALL=$host "$WINE64" 'C:\windows\system32\reg.exe' $query >"listing-$host" 2>err || { cat err; return 1; }
        rm -f notes/ran
        echo "cat '$PWD/listing-$host'" | fake_reg_exe
        run_program "$CODEPAGES_FIXTURE"
        echo "host $host: $(cat out)" >&3
        assert_report "$expected" || { echo "host $host, distribution $distribution"; cat "listing-$host"; return 1; }
        [ "$(cat notes/ran)" = "$query" ] || { echo "reg.exe was asked: $(cat notes/ran)"; return 1; }
    done <<'CASES'
ru_RU.UTF-8 ja_JP.UTF-8 1251-866
ja_JP.UTF-8 ru_RU.UTF-8 932-932
el_GR.UTF-8 C.UTF-8 1253-737
CASES
}

@test "reg.exe starts in its own folder, not the caller's" {
    listing 1250 852 | fake_reg_exe
    for program in "$CODEPAGES_FIXTURE" "$CODEPAGES_FIXTURE_SLASHED"; do
        rm -f notes/folder
        run_program "$program"
        assert_report 1250-852
        [ "$(cat notes/folder)" = "$(cd mnt/c/Windows/System32 && pwd -P)" ] || { cat notes/folder; return 1; }
    done
}

@test "reg.exe gets a WSL_INTEROP whose process runs: the caller's own, or else the newest socket in the folder" {
    listing 1250 852 | fake_reg_exe
    mkdir own
    sleep 3600 &
    sleeper=$!
    live=$$ newer=$sleeper ended=$(ended_pid)
    local age
    # the caller's WSL_INTEROP ('-': none) | sockets made, oldest first | what reg.exe gets ('-': none)
    while IFS='|' read -r callers sockets expected; do
        rm -rf run/WSL/* own/* notes/interop
        age=600
        for socket in $sockets; do
            case $socket in
            *'>'*) ln -s "$PWD/${socket#*>}" "${socket%>*}" ;;  # a link to a socket of own/
            *) interop_socket "$socket" && touch -h -d "@$(($(date +%s) - age))" "$socket" ;;
            esac
            age=$((age - 60))
        done
        if [ "$callers" = - ]; then
            run_program env -u WSL_INTEROP "$CODEPAGES_FIXTURE"
        else
            run_program env WSL_INTEROP="$callers" "$CODEPAGES_FIXTURE"
        fi
        assert_report 1250-852 || { echo "with $callers, $sockets"; return 1; }
        [ "$(cat notes/interop)" = "${expected#-}" ] || { echo "with $callers, $sockets: got '$(cat notes/interop)'"; return 1; }
    done < <(sed "s/LIVE/$live/g; s/NEWER/$newer/g; s/ENDED/$ended/g" <<'CASES'
-|run/WSL/LIVE_interop|run/WSL/LIVE_interop
run/WSL/ENDED_interop|run/WSL/ENDED_interop run/WSL/LIVE_interop|run/WSL/LIVE_interop
/nowhere/LIVE_interop|run/WSL/LIVE_interop|run/WSL/LIVE_interop
own/NEWER_interop|own/NEWER_interop run/WSL/LIVE_interop|own/NEWER_interop
-|run/WSL/LIVE_interop run/WSL/NEWER_interop|run/WSL/NEWER_interop
-|run/WSL/NEWER_interop run/WSL/LIVE_interop|run/WSL/LIVE_interop
-|run/WSL/ENDED_interop|-
run/WSL/ENDED_interop|run/WSL/ENDED_interop|run/WSL/ENDED_interop
-|own/NEWER_interop run/WSL/NEWER_interop>own/NEWER_interop|-
CASES
    )
    kill "$sleeper"
}

@test "the host's answer is kept for the boot: later calls run no reg.exe and look at no interop, a new boot asks again" {
    new_boot
    listing 1250 852 | fake_reg_exe
    run_program "$CODEPAGES_FIXTURE"
    assert_report 1250-852
    [ "$(wc -l <notes/ran)" = 1 ]
    kept=$(kept_file)
    [ "$(cat "$kept")" = "$boot 1250-852" ]
    [ "$(stat -c %F:%a:%u "$kept")" = "regular file:600:$(id -u)" ]
    [ "$(ls -A tmp)" = "codepages-$(id -u)" ]

    # Within the boot, the kept answer, though the host's reg.exe would
    # answer otherwise and interop is off.
    listing 1257 775 | fake_reg_exe
    interop WSLInterop disabled
    run_program "$CODEPAGES_FIXTURE"
    assert_report 1250-852
    [ "$(wc -l <notes/ran)" = 1 ]

    # A new boot asks again.
    interop WSLInterop enabled
    new_boot
    run_program "$CODEPAGES_FIXTURE"
    assert_report 1257-775
    [ "$(wc -l <notes/ran)" = 2 ]
    [ "$(cat "$kept")" = "$boot 1257-775" ]
}

@test "only reg.exe's answers are kept, in WSL only, and only where the boot is known" {
    new_boot
    kept=$(kept_file)
    # A fallback is not kept.
    echo 'exit 1' | fake_reg_exe
    run_program "$CODEPAGES_FIXTURE"
    assert_report 932-932
    [ -z "$(ls -A tmp)" ]
    # Outside WSL nothing is written.
    rm notes/ran
    listing 1250 852 | fake_reg_exe
    echo 6.1.0-28-amd64 >proc/sys/kernel/osrelease
    run_program "$CODEPAGES_FIXTURE"
    assert_report 932-932
    [ -z "$(ls -A tmp)" ] && [ ! -e notes/ran ]
    # Without a boot id, nothing is kept.
    echo 5.15.167.4-microsoft-standard-WSL2 >proc/sys/kernel/osrelease
    for boot_id in none 'not an id' "$boot$boot"; do
        if [ "$boot_id" = none ]; then rm proc/sys/kernel/random/boot_id; else echo "$boot_id" >proc/sys/kernel/random/boot_id; fi
        run_program "$CODEPAGES_FIXTURE"
        assert_report 1250-852
        [ -z "$(ls -A tmp)" ] || { echo "kept with boot id $boot_id"; return 1; }
    done
    # Where the folder cannot be written, the answer is the host's all the same.
    new_boot
    rm -r tmp
    touch tmp
    run_program "$CODEPAGES_FIXTURE"
    assert_report 1250-852
}

@test "what stands at the kept file's name is believed only when it is the user's own, small, well-formed file, and is replaced" {
    new_boot
    listing 1257 775 | fake_reg_exe
    kept=$(kept_file) genuine="$boot 1250-852"
    # what stands there | believed | replaced
    while IFS='|' read -r what believed replaced; do
        rm -rf "$kept" tmp/genuine notes/ran
        printf '%s\n' "$genuine" >tmp/genuine
        chmod 600 tmp/genuine
        case $what in
        "the user's own genuine file") mv tmp/genuine "$kept" ;;
        "read-only for the user") mv tmp/genuine "$kept" && chmod 400 "$kept" ;;
        "a link to a genuine file") ln -s genuine "$kept" ;;
        "another user's genuine file")
            [ "$(id -u)" = 0 ] || continue  # only root can give a file away; packages.bats runs it as a plain user
            mv tmp/genuine "$kept" && chown 65534:65534 "$kept" ;;
        "a file that group may write") mv tmp/genuine "$kept" && chmod 620 "$kept" ;;
        "a file that others may read") mv tmp/genuine "$kept" && chmod 604 "$kept" ;;
        "a folder") mkdir "$kept" ;;
        "a FIFO") mkfifo -m 600 "$kept" ;;
        "malformed") printf '1250-852\n' >"$kept" && chmod 600 "$kept" ;;
        "truncated") printf '%s' "${genuine%??}" >"$kept" && chmod 600 "$kept" ;;
        "huge") { printf '%s\n' "$genuine"; head -c 1000000 /dev/zero; } >"$kept" && chmod 600 "$kept" ;;
        "another boot's") printf '%s 1250-852\n' "$(cat /proc/sys/kernel/random/uuid)" >"$kept" && chmod 600 "$kept" ;;
        *) echo "unknown case: $what"; return 1 ;;
        esac
        run_program "$CODEPAGES_FIXTURE"
        if [ "$believed" = yes ]; then
            assert_report 1250-852 || { echo "$what"; return 1; }
            [ ! -e notes/ran ] || { echo "$what: reg.exe ran"; return 1; }
            continue
        fi
        assert_report 1257-775 || { echo "$what"; return 1; }
        [ -e notes/ran ] || { echo "$what: reg.exe did not run"; return 1; }
        if [ "$replaced" = yes ]; then
            [ "$(stat -c %F:%a:%u "$kept")" = "regular file:600:$(id -u)" ] && [ "$(cat "$kept")" = "$boot 1257-775" ] ||
                { echo "$what: not replaced"; return 1; }
            [ ! -e tmp/genuine ] || [ "$(cat tmp/genuine)" = "$genuine" ] || { echo "$what: the link's target was written"; return 1; }
        fi
        [ -z "$(ls -A tmp | grep -v -x -e "codepages-$(id -u)" -e genuine)" ] || { echo "$what: left $(ls -A tmp)"; return 1; }
    done <<'CASES'
the user's own genuine file|yes|-
read-only for the user|yes|-
a link to a genuine file|no|yes
another user's genuine file|no|yes
a file that group may write|no|yes
a file that others may read|no|yes
a folder|no|no
a FIFO|no|yes
malformed|no|yes
truncated|no|yes
huge|no|yes
another boot's|no|yes
CASES
}

@test "16 runs at once give the same answer and leave one kept file" {
    new_boot
    listing 1250 852 | fake_reg_exe
    for i in $(seq 16); do
        "$CODEPAGES_FIXTURE" >"out-$i" 2>"err-$i" &
    done
    wait
    for i in $(seq 16); do
        [ "$(cat "out-$i")" = 1250-852 ] && [ ! -s "err-$i" ] || { echo "run $i: $(cat "out-$i" "err-$i")"; return 1; }
    done
    [ "$(ls -A tmp)" = "codepages-$(id -u)" ]
    [ "$(cat "$(kept_file)")" = "$boot 1250-852" ]
}

@test "where close_range() is missing, reg.exe gets none of 301 other descriptors, below or above a lowered soft limit" {
    command -v strace >/dev/null || skip "strace is not installed"
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0  # LeakSanitizer, in the sanitizer build, cannot run under strace
    # reg.exe notes what its descriptors from 3 on lead to, one by one:
    # getdents64() may fail for it too.
    { listing 1250 852; echo "for fd in \$(seq 3 1023); do [ ! -e /proc/\$\$/fd/\$fd ] || readlink /proc/\$\$/fd/\$fd; done >'$PWD/notes/fds'"; } | fake_reg_exe
    # Descriptors 3 and 30 to 329 open on files stray-N, with some free
    # below the soft limit, at 200, for strace and qemu to start with, and
    # the hard limit at 1024; close_range() fails, as in WSL 1. Then each
    # descriptor that /proc/self/fd lists is closed, which takes more than
    # one read of the listing; or, where it cannot be read or opened, as
    # without /proc, each one below the hard limit, and only then.
    [ "$(uname -m)" = x86_64 ] || skip "the filter that fails close_range() is for x86-64 only"
    # what fails besides close_range()
    for also in - getdents64 open; do
        rm -f notes/fds trace
        case $also in
        -) strace=(-e trace=close_range,close) ;;
        getdents64) strace=(-e trace=close_range,getdents64 -e inject=getdents64:error=ENOSYS) ;;
        # strace's path selects what it traces and injects into: the open
        # of /proc/self/fd, in any process.
        open) strace=(-P /proc/self/fd -e trace=open,openat -e inject=open,openat:error=EACCES) ;;
        esac
        export -f without_close_range
        run_program bash -c 'for fd in 3 $(seq 30 329); do eval "exec $fd>stray-$fd"; done; ulimit -Sn 200; ulimit -Hn 1024
            without_close_range "$@"' sh strace -f -qq -o trace "${strace[@]}" "$CODEPAGES_FIXTURE"
        sed -i '/^strace: Requested path .* resolved into /d' err  # strace's note on /proc/self
        assert_report 1250-852 || { echo "$also failing too"; return 1; }
        case $also in
        -)
            grep -q 'close_range(3, .*ENOSYS' trace || { echo "close_range did not fail:"; cat trace; return 1; }
            ! grep -q '^[0-9]* *close(1023)' trace || { echo "closed up to the hard limit though /proc/self/fd was listed"; return 1; } ;;
        getdents64) grep -q 'getdents64(.*(INJECTED)' trace || { echo "getdents64 did not fail:"; cat trace; return 1; } ;;
        open) grep -q 'open\(at\)\?(.*"/proc/self/fd".*EACCES.*(INJECTED)' trace || { echo "/proc/self/fd opened:"; cat trace; return 1; } ;;
        esac
        [ -e notes/fds ] || { echo "$also: reg.exe did not look at its descriptors"; return 1; }
        grep -c stray- notes/fds >strays || true  # prints 0 where none matches
        [ "$(cat strays)" = 0 ] || { echo "$also failing too: reg.exe had $(cat strays) stray descriptors:"; cat notes/fds; return 1; }
    done
}

@test "reg.exe has a process group of its own, however late the parent makes it" {
    command -v strace >/dev/null || skip "strace is not installed"
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0  # LeakSanitizer, in the sanitizer build, cannot run under strace
    { listing 1250 852; echo "read -r _ _ _ _ group _ </proc/\$\$/stat; echo \"\$\$ \$group\" >'$PWD/notes/group'"; } | fake_reg_exe
    # Both the child's own setpgid() and the parent's are held up.
    run_program strace -f -qq -o /dev/null -e trace=setpgid -e inject=setpgid:delay_enter=300000 "$CODEPAGES_FIXTURE"
    assert_report 1250-852
    read -r pid group <notes/group
    [ "$pid" = "$group" ] || { echo "reg.exe $pid is in group $group"; return 1; }
}

@test "reg.exe does not start when the program has died before its child asked to die with it" {
    command -v strace >/dev/null || skip "strace is not installed"
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0  # LeakSanitizer, in the sanitizer build, cannot run under strace
    listing 1250 852 | fake_reg_exe
    # The child's request for a death signal is held up for a second; the
    # program is killed meanwhile.
    strace -f -qq -o /dev/null -e trace=prctl -e inject=prctl:delay_enter=1000000 \
        sh -c 'echo $$ >program.pid; exec "$1"' sh "$CODEPAGES_FIXTURE" >out 2>err &
    tracer=$!
    for _ in $(seq 3000); do [ -s program.pid ] && pgrep -P "$(cat program.pid)" >child.pid && break; sleep 0.01; done
    [ -s child.pid ] || { echo "the child did not start"; return 1; }
    kill -KILL "$(cat program.pid)"
    wait "$tracer" || true
    ended "$(cat child.pid)" || { echo "the child still runs"; return 1; }
    [ ! -e notes/ran ] || { echo "reg.exe ran after the program had died"; return 1; }
}

@test "where wsl.conf switches interop off, the distribution answers at once and no reg.exe starts, though the registration stays enabled" {
    listing 1250 852 | fake_reg_exe
    # enabled | expected
    while IFS='|' read -r value expected; do
        rm -f notes/ran
        if [ "$value" = "[network] false" ]; then
            printf '[network]\nenabled = false\n' >etc/wsl.conf
        else
            interop_setting "$value"
        fi
        started=$(date +%s%N)
        run_program "$CODEPAGES_FIXTURE"
        took_ms=$((($(date +%s%N) - started) / 1000000))
        assert_report "$expected" || { echo "enabled = $value"; return 1; }
        if [ "$expected" = 932-932 ]; then
            [ ! -e notes/ran ] || { echo "enabled = $value: reg.exe ran"; return 1; }
            # Not held up by a reg.exe that waits, as WSL's would: that
            # would take the whole limit of 5 seconds.
            [ "$took_ms" -lt 5000 ] || { echo "enabled = $value: answered after $took_ms ms"; return 1; }
        else
            [ -e notes/ran ] || { echo "enabled = $value: reg.exe did not run"; return 1; }
        fi
    done <<'CASES'
false|932-932
False|932-932
FALSE|932-932
0|932-932
"false"|932-932
true|1250-852
1|1250-852
maybe|1250-852
|1250-852
[network] false|1250-852
CASES
}

@test "reg.exe is never given another user's socket, however new; root's serve, even where the caller cannot signal their process" {
    [ "$(id -u)" = 0 ] || skip "only root can make sockets and processes of other users"
    command -v setpriv >/dev/null || skip "setpriv is not installed"
    listing 1250 852 | fake_reg_exe
    # WSL's socket, root's, an hour old, served by a process of another
    # user's; and a newer one that user 4242 planted, named after a process
    # of that user's own.
    setpriv --reuid=65534 --regid=65534 --clear-groups sleep 3600 &
    server=$!
    setpriv --reuid=4242 --regid=4242 --clear-groups sleep 3600 &
    planter=$!
    interop_socket "run/WSL/${server}_interop"
    touch -h -d '1 hour ago' "run/WSL/${server}_interop"
    interop_socket "run/WSL/${planter}_interop"
    chown -h 4242:4242 "run/WSL/${planter}_interop"
    # As root, who may signal either process; and as root of a user
    # namespace of its own, whom either process's kill(PID, 0) answers
    # with EPERM, as a plain user's is answered in WSL.
    for caller in root "root of a user namespace"; do
        rm -f notes/interop
        if [ "$caller" = root ]; then
            run_program env -u WSL_INTEROP "$CODEPAGES_FIXTURE"
        else
            unshare --user --map-root-user true 2>/dev/null || { echo "# no user namespace here" >&3; continue; }
            run_program env -u WSL_INTEROP unshare --user --map-root-user "$CODEPAGES_FIXTURE"
        fi
        assert_report 1250-852 || { echo "$caller"; return 1; }
        [ "$(cat notes/interop)" = "run/WSL/${server}_interop" ] || { echo "$caller: reg.exe got '$(cat notes/interop)'"; return 1; }
    done
    kill "$server" "$planter"
}

@test "a plain user's own live socket serves, as root's do" {
    listing 1250 852 | fake_reg_exe
    sleep 3600 &
    live=$!
    interop_socket "run/WSL/${live}_interop"
    # The caller a plain user whose own the socket is: the test's user,
    # where that is not root; else root as user 1000 of a user namespace of
    # its own, in which root's files are that user's.
    if [ "$(id -u)" != 0 ]; then
        run_program env -u WSL_INTEROP "$CODEPAGES_FIXTURE"
    elif unshare --user --map-user=1000 --map-group=1000 true 2>probe; then
        run_program env -u WSL_INTEROP unshare --user --map-user=1000 --map-group=1000 "$CODEPAGES_FIXTURE"
    else
        kill "$live"
        skip "no user namespace here: $(cat probe)"
    fi
    kill "$live"
    assert_report 1250-852
    [ "$(cat notes/interop)" = "run/WSL/${live}_interop" ] || { echo "got '$(cat notes/interop)'"; return 1; }
}

@test "a socket of a seven-digit process ID serves, as Linux gives them out up to 4194304" {
    listing 1250 852 | fake_reg_exe
    # A process of ID 1234567, in a PID namespace of the test's own, where
    # the kernel lets the test make one (not in a chroot, for one).
    unshare --user --map-root-user --pid --fork --mount-proc true 2>probe ||
        skip "no user and PID namespace here: $(cat probe)"
    run_program unshare --user --map-root-user --pid --fork --mount-proc bash -c '
        echo 4194304 >/proc/sys/kernel/pid_max 2>/dev/null
        echo 1234566 >/proc/sys/kernel/ns_last_pid 2>/dev/null || exit 99
        sleep 3600 &
        [ "$!" = 1234567 ] || exit 99
        python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"run/WSL/1234567_interop\")" || exit 99
        env -u WSL_INTEROP "$1"' sh "$CODEPAGES_FIXTURE"
    [ "$status" != 99 ] || skip "no PID namespace here whose next process ID can be set"
    assert_report 1250-852
    [ "$(cat notes/interop)" = run/WSL/1234567_interop ]
}

# ls_order: the names of run/WSL in the order its listing gives them.
ls_order() {
    ls -U -A run/WSL
}

@test "the newest live socket is found wherever the folder lists it: past the first read, and after a longer name" {
    listing 1250 852 | fake_reg_exe
    # The one live socket and 300 entries of other names, the socket listed
    # well past the first 4 KiB of the listing, which is what one read of
    # the folder gives. It is named after a process of the test's own. A
    # folder lists its names by a hash of each (ext4), newest first (tmpfs)
    # or in the order they came: the socket comes first, and where the
    # folder lists it early, another is made, newest, under another name,
    # until one is listed past the first read.
    sleep 3600 &
    live=$!
    interop_socket "run/WSL/${live}_interop"
    for i in $(seq 300); do touch "run/WSL/not-a-socket-of-any-process-$i"; done
    for _ in $(seq 50); do
        [ "$(ls_order | grep -n -x "${live}_interop" | cut -d : -f 1)" -le 150 ] || break
        rm "run/WSL/${live}_interop"
        kill "$live"
        live=
        sleep 3600 &
        live=$!
        interop_socket "run/WSL/${live}_interop"
    done
    [ "$(ls_order | grep -n -x "${live}_interop" | cut -d : -f 1)" -gt 150 ] ||
        { echo "no socket is listed past the first read"; kill "$live"; return 1; }
    run_program env -u WSL_INTEROP "$CODEPAGES_FIXTURE"
    kill "$live"
    assert_report 1250-852
    [ "$(cat notes/interop)" = "run/WSL/${live}_interop" ] || { echo "got '$(cat notes/interop)'"; return 1; }

    # The newest has the shortest name, that of process 1, which always
    # runs; older ones with longer names, of processes of the test's own,
    # one made before it and more after it, until one of them is listed
    # before it.
    rm -rf run/WSL/*
    sleep 3600 &
    sleepers=("$!")
    interop_socket "run/WSL/$!_interop"
    touch -h -d '1 hour ago' "run/WSL/$!_interop"
    interop_socket run/WSL/1_interop
    until ls_order | sed '/^1_interop$/q' | grep -q -x '[0-9]\{2,\}_interop'; do
        [ "${#sleepers[@]}" -lt 50 ] || { echo "no longer name is listed first"; return 1; }
        sleep 3600 &
        sleepers+=("$!")
        interop_socket "run/WSL/$!_interop"
        touch -h -d '1 hour ago' "run/WSL/$!_interop"
    done
    run_program env -u WSL_INTEROP "$CODEPAGES_FIXTURE"
    kill "${sleepers[@]}"
    assert_report 1250-852
    [ "$(cat notes/interop)" = run/WSL/1_interop ] || { echo "got '$(cat notes/interop)'"; return 1; }
}

@test "under systemd, a caller's /run/WSL/1_interop, a link to init's socket, is used as it is" {
    listing 1250 852 | fake_reg_exe
    # init's socket, an hour old, and a newer live one of a session.
    sleep 3600 &
    init=$!
    interop_socket "run/WSL/${init}_interop"
    touch -h -d '1 hour ago' "run/WSL/${init}_interop"
    systemd_interop_link "${init}_interop"
    interop_socket "run/WSL/$$_interop"
    run_program env WSL_INTEROP=run/WSL/1_interop "$CODEPAGES_FIXTURE"
    kill "$init"
    assert_report 1250-852
    [ "$(cat notes/interop)" = run/WSL/1_interop ] || { echo "got '$(cat notes/interop)'"; return 1; }
}

@test "a kept file written before the boot began is not believed, and is replaced; one of a few seconds before, the leeway, is" {
    new_boot
    listing 1257 775 | fake_reg_exe
    kept=$(kept_file)
    began=$(($(date +%s) - $(cut -d . -f 1 /proc/uptime)))
    # written | believed
    while read -r written believed; do
        rm -f notes/ran
        printf '%s 1250-852\n' "$boot" >"$kept"
        chmod 600 "$kept"
        touch -d "@$((began + written))" "$kept"
        run_program "$CODEPAGES_FIXTURE"
        if [ "$believed" = yes ]; then
            assert_report 1250-852 || { echo "written $written s after the boot began"; return 1; }
            [ ! -e notes/ran ] || { echo "written $written s after the boot began: reg.exe ran"; return 1; }
        else
            assert_report 1257-775 || { echo "written $written s after the boot began"; return 1; }
            [ "$(cat "$kept")" = "$boot 1257-775" ] || { echo "written $written s after the boot began: not replaced"; return 1; }
        fi
    done <<'CASES'
-60 no
-86400 no
-3 yes
10 yes
CASES
}

# boot_clock_ahead SECONDS: the words, in $ahead, that run a command in a
# time namespace of its own whose boot clock is SECONDS ahead of the
# machine's, and its monotonic clock not: as after a suspend of that long,
# which the boot clock counts and the monotonic one does not. Root makes the
# namespace itself, a plain user in a user namespace of its own, as the
# same user.
boot_clock_ahead() {
    ahead=(unshare --time --boottime "$1")
    [ "$(id -u)" = 0 ] || ahead=(unshare --user --map-current-user --time --boottime "$1")
}

@test "a kept file written before a suspend of the boot is believed: the boot's start counts the time suspended" {
    boot_clock_ahead 86400
    "${ahead[@]}" true 2>/dev/null || skip "no time namespace can be made here (${ahead[*]})"
    new_boot
    listing 1257 775 | fake_reg_exe
    kept=$(kept_file)
    # The boot began a day and its uptime ago, as the boot clock of the
    # namespace has it; the monotonic clock, which stops while the machine
    # is suspended, would have it begin a day later.
    began=$("${ahead[@]}" sh -c 'echo $(($(date +%s) - $(cut -d . -f 1 /proc/uptime)))')
    # written, after the boot began | believed
    while read -r written believed; do
        rm -f notes/ran
        printf '%s 1250-852\n' "$boot" >"$kept"
        chmod 600 "$kept"
        touch -d "@$((began + written))" "$kept"
        run_program "${ahead[@]}" "$CODEPAGES_FIXTURE"
        if [ "$believed" = yes ]; then
            assert_report 1250-852 || { echo "written $written s after the boot began"; return 1; }
            [ ! -e notes/ran ] || { echo "written $written s after the boot began: reg.exe ran"; return 1; }
        else
            assert_report 1257-775 || { echo "written $written s after the boot began"; return 1; }
        fi
    done <<'CASES'
10 yes
3600 yes
-60 no
CASES
}

@test "outside WSL a kept file is never read, whatever it holds" {
    new_boot
    printf '%s 1250-852\n' "$boot" >"$(kept_file)"
    chmod 600 "$(kept_file)"
    echo 6.1.0-28-amd64 >proc/sys/kernel/osrelease
    run_program "$CODEPAGES_FIXTURE"
    assert_report 932-932
}

@test "the kept file is written whole under a fresh name that no one else made, and renamed into place only then" {
    command -v strace >/dev/null || skip "strace is not installed"
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0  # LeakSanitizer, in the sanitizer build, cannot run under strace
    new_boot
    listing 1250 852 | fake_reg_exe
    kept=$(kept_file) line="$boot 1250-852"
    # A file that stands at the fresh name, as the program's process ID
    # predicts it, is not written to, and nothing is kept.
    run_program sh -c 'echo planted >"$1.$$"; exec "$2"' sh "$kept" "$CODEPAGES_FIXTURE"
    assert_report 1250-852
    [ ! -e "$kept" ] && [ "$(cat "$kept".*)" = planted ] || { ls -l tmp; cat "$kept"*; return 1; }
    rm "$kept".*

    # Where the program writes the fresh file and closes it, as strace shows
    # it with its path: the Nth write and the Nth close.
    strace -qq -y -o trace -e trace=write,close "$CODEPAGES_FIXTURE" >out || true  # its status is the count
    fresh="/tmp/codepages-$(id -u)\.[0-9]*>"
    write=$(grep '^write(' trace | grep -n "$fresh" | cut -d : -f 1)
    close=$(grep '^close(' trace | grep -n "$fresh" | cut -d : -f 1)
    [ -n "$write" ] && [ -n "$close" ] || { echo "no write or close of the fresh file:"; cat trace; return 1; }
    # what fails | kept
    while IFS='|' read -r failure kept_line; do
        rm -f "$kept" notes/ran
        case $failure in
        "close fails") inject=close:error=EIO:when=$close ;;
        "write is interrupted") inject=write:error=EINTR:when=$write ;;
        "write is short") inject=write:retval=1:when=$write ;;
        esac
        run_program strace -qq -s 100 -o trace -e trace=write,close -e inject="$inject" "$CODEPAGES_FIXTURE"
        assert_report 1250-852 || { echo "$failure"; return 1; }
        grep -q 'INJECTED' trace || { echo "$failure: nothing injected"; cat trace; return 1; }
        [ -z "$(find tmp -name "codepages-$(id -u).*")" ] || { echo "$failure: a fresh file is left"; ls -l tmp; return 1; }
        case $kept_line in
        none) [ ! -e "$kept" ] || { echo "$failure: kept '$(cat "$kept")'"; return 1; } ;;
        whole) [ "$(cat "$kept")" = "$line" ] || { echo "$failure: kept '$(cat "$kept")'"; return 1; } ;;
        # strace's short write writes nothing and answers 1: what follows
        # must be the rest of the line, after its first byte.
        rest) grep -q "^write([0-9]*, \"${line:1}\\\\n\", $((${#line}))) = ${#line}$" trace ||
                { echo "$failure: the rest was not written:"; cat trace; return 1; } ;;
        esac
    done <<'CASES'
close fails|none
write is interrupted|whole
write is short|rest
CASES
}

@test "Windows on another drive than C: answers, with reg.exe started in its own folder there" {
    mkdir -p mnt/a mnt/d/Windows/System32 mnt/e/Windows/System32
    listing 1250 852 | fake_reg_exe mnt/d/Windows/System32/reg.exe
    listing 1257 775 | fake_reg_exe mnt/e/Windows/System32/reg.exe
    # C: holds no reg.exe, and a drive before D: holds no Windows.
    rm -f "$reg_exe"
    for program in "$CODEPAGES_FIXTURE" "$CODEPAGES_FIXTURE_SLASHED"; do
        rm -f notes/folder
        run_program "$program"
        assert_report 1250-852 || { echo "$program"; return 1; }
        [ "$(cat notes/folder)" = "$(cd mnt/d/Windows/System32 && pwd -P)" ] || { cat notes/folder; return 1; }
    done
    # C: comes first where it holds one, before A: too.
    listing 1251 866 | fake_reg_exe
    mkdir -p mnt/a/Windows/System32
    listing 1257 775 | fake_reg_exe mnt/a/Windows/System32/reg.exe
    run_program "$CODEPAGES_FIXTURE"
    assert_report 1251-866
    # With no drive at all, the distribution answers.
    rm -r mnt/*
    run_program "$CODEPAGES_FIXTURE"
    assert_report 932-932
}

@test "a reg.exe that hangs in the program's own process group is killed and reaped all the same, and none is left" {
    # One that hangs in a group of its own, which the group's kill ends, and
    # one that has joined the program's group, which only its own kill ends.
    # The program runs under a reaper of the test's own (a child subreaper),
    # which inherits whatever child the program leaves unreaped: a reg.exe
    # not killed before the program ends dies only with it, by its death
    # signal, and comes to the reaper.
    for group in own program; do
        case $group in
        own) echo 'exec sleep 60' | fake_reg_exe ;;
        program) echo "exec perl -e 'use POSIX; setpgid(0, getpgrp(getppid())) or die; sleep 60'" | fake_reg_exe ;;
        esac
        python3 - "$CODEPAGES_FIXTURE" >reaped <<'PYTHON'
import ctypes, os, signal, subprocess, sys
PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("cannot become a subreaper: " + os.strerror(ctypes.get_errno()))
program = subprocess.run([sys.argv[1]], stdout=subprocess.PIPE, check=False)
print(program.stdout.decode(), program.returncode)
signal.alarm(10)  # an orphan that never ends fails the test
left = []
while True:
    try:
        left.append(os.waitpid(-1, 0)[0])
    except ChildProcessError:
        break
print("left", len(left))
PYTHON
        [ "$(cat reaped)" = "$(printf '932-932 7\nleft 0')" ] || { echo "in the $group group:"; cat reaped; return 1; }
    done
}
