#!/usr/bin/env bats
# The program in WSL when Windows' drive has stopped answering: reg.exe is
# on a FUSE filesystem of the test's own (HUNG_MOUNT) that never answers a
# lookup, so the child that would start it waits in the kernel, where not
# even SIGKILL reaches it. The program must still answer within its limit.

load helpers
load wsl_stand_in

setup() {
    cd "$BATS_TEST_TMPDIR"
    wsl=$PWD wsl_inside=$PWD
    wsl_stand_in
    printf 'LANG=ja_JP.UTF-8\n' >etc/locale.conf
    drive=$PWD/mnt/c/Windows/System32
}

teardown() {
    # Ending the filesystem lets whatever waits on it go.
    [ -z "${daemon-}" ] || kill -KILL "$daemon" 2>/dev/null || true
    [ -z "${daemon-}" ] || wait "$daemon" 2>/dev/null || true
    # A mount whose filesystem has ended answers no stat: look it up by name.
    if grep -qF " $drive " /proc/self/mounts; then umount -l "$drive"; fi
}

@test "a reg.exe on a drive that never answers: the answer comes within the limit, and the child is left to init" {
    [ -c /dev/fuse ] || skip "/dev/fuse is missing: this kernel or container offers no FUSE"
    "$HUNG_MOUNT" "$drive" 2>mount.err &
    daemon=$!
    for _ in $(seq 3000); do
        mountpoint -q "$drive" && break
        kill -0 "$daemon" 2>/dev/null || skip "FUSE cannot be mounted here: $(cat mount.err)"
        sleep 0.01
    done
    mountpoint -q "$drive"

    # The program alone, not the child, traced for the waits it asks for.
    started=$(date +%s%N)
    if command -v strace >/dev/null; then
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
            run_program strace -qq -o trace -e trace=kill,ppoll "$CODEPAGES_FIXTURE"
    else
        run_program "$CODEPAGES_FIXTURE"
    fi
    took_ms=$((($(date +%s%N) - started) / 1000000))
    echo "# answered $(cat out), status $status, after $took_ms ms" >&3
    assert_report 932-932
    # The limit is 5 seconds. The bound above it is many times what giving
    # up takes, so that only a program that waits for the child fails it,
    # however busy the machine.
    [ "$took_ms" -ge 5000 ] && [ "$took_ms" -lt 30000 ] || { echo "answered after $took_ms ms"; return 1; }
    # Once it has killed the child, it waits half a second at most: a
    # millisecond at a time, each of which takes a millisecond or more, so
    # that it asks for 500 at most, and at least one, as the child cannot
    # die. A count rather than a time, which a busy machine would stretch.
    if [ -e trace ]; then
        waits=$(sed -n '/^kill(-[0-9]*, SIGKILL)/,$p' trace | grep -c '^ppoll(NULL, 0, {tv_sec=0, tv_nsec=1000000}' || true)
        echo "# after the kill: $waits waits of a millisecond" >&3
        [ "$waits" -ge 1 ] && [ "$waits" -le 501 ] || { echo "$waits waits after the kill:"; tail -n 20 trace; return 1; }
    fi

    # The child still waits, killed, in the kernel, a copy of the program
    # that init has inherited.
    stuck=$(ps -eo pid=,ppid=,stat=,args= | awk -v program="$CODEPAGES_FIXTURE" '$4 == program && $3 ~ /^D/ { print $1 }')
    [ -n "$stuck" ] || { echo "no child left waiting:"; ps -eo pid,ppid,stat,wchan:30,args | grep -F "$CODEPAGES_FIXTURE"; return 1; }
    echo "# left waiting: $(ps -o pid=,ppid=,stat=,wchan:30= -p "$stuck")" >&3
    # When the drive goes, it ends.
    kill -KILL "$daemon"
    wait "$daemon" || true
    daemon=
    for pid in $stuck; do
        ended "$pid" || { echo "$pid still runs"; return 1; }
    done
}
