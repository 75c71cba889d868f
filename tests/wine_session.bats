#!/usr/bin/env bats
# The Wine session that the tests share (wine-session): a bats run that
# starts one ends, whether its last file stops the session or not, and
# stop ends the server and its services even where wineserver -k cannot
# reach them, as when /run/user/UID, where Wine puts the server's socket,
# appeared or went between start and stop; a start ends a session that an
# interrupted run left; and stop ends its own prefix's session alone. Each
# case runs in a prefix of its own, a bats file of its own where it needs
# one, under a limit many times what it takes.

setup() {
    cd "$BATS_TEST_TMPDIR"
    export WINEPREFIX=$PWD/prefix SESSION=$BATS_TEST_DIRNAME/wine-session
}

# Whatever a case left of its sessions ends with it.
teardown() {
    "$SESSION" stop >/dev/null 2>&1 || true
    WINEPREFIX=$PWD/prefix2 "$SESSION" stop >/dev/null 2>&1 || true
}

# The processes of the session of $WINEPREFIX, as wine-session marks them.
session_processes() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/} pid=${pid%/environ}
        grep -qzxF "CODEPAGES_WINE_SESSION=$WINEPREFIX" "$environ" 2>/dev/null && echo "$pid"
    done
    return 0
}

# other_socket_folder COMMAND...: runs COMMAND where Wine looks for its
# server's socket in another folder than the session's: in a mount
# namespace of its own whose /run is a new, empty folder, in which
# /run/user/UID is made where the machine has none, and missing where it
# has one.
other_socket_folder() {
    local make=
    [ -d "/run/user/$(id -u)" ] || make="mkdir -p -m 700 /run/user/$(id -u) &&"
    local namespace=(unshare --mount)
    [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-current-user --mount)
    "${namespace[@]}" sh -c "mount -t tmpfs -o mode=755 tmpfs /run && $make exec \"\$@\"" sh "$@"
}

# A bats file that starts the session in setup_file, checks that it runs,
# and in teardown_file does what $1 says: nothing, or stop it. (Its test's
# keyword is written apart, as bats would take it for one of this file's.)
inner_file() {
    local at=@
    cat <<BATS
setup_file() { "\$SESSION" start; }
${at}test "the session runs" { "\$WINE64" cmd /c exit 0; }
teardown_file() { $1; }
BATS
}

@test "a run that leaves the session running ends: the server and its services hold no descriptor of the runner" {
    [ -n "${WINE64-}" ] || skip "Wine (wine64) is not installed"
    inner_file true >inner.bats
    status=0
    timeout 600 bats inner.bats >out 2>&1 || status=$?
    [ "$status" = 0 ] || { echo "bats ended with $status"; cat out; return 1; }
    # It was left running, as asked.
    [ -n "$(session_processes)" ] || { echo "no process of the session ran"; return 1; }
}

@test "stop ends the server and its services where wineserver -k cannot reach them" {
    [ -n "${WINE64-}" ] || skip "Wine (wine64) is not installed"
    other_socket_folder true 2>probe || skip "no mount namespace here: $(cat probe)"
    # That wineserver -k finds no server there, as the case needs.
    "$SESSION" start
    [ -n "$(session_processes)" ]
    status=0
    other_socket_folder "$WINESERVER" -k 2>/dev/null || status=$?
    [ "$status" != 0 ] && [ -n "$(session_processes)" ] || { echo "wineserver -k reached the server"; return 1; }
    # Stopped from there, by a run's last file.
    inner_file "other_socket_folder \"\$SESSION\" stop" >inner.bats
    declare -f other_socket_folder >>inner.bats
    status=0
    timeout 600 bats inner.bats >out 2>&1 || status=$?
    [ "$status" = 0 ] || { echo "bats ended with $status"; cat out; return 1; }
    [ -z "$(session_processes)" ] || { echo "left running: $(session_processes | tr '\n' ' ')"; return 1; }
}

# alive PID...: the IDs of those processes that still run.
alive() {
    local pid
    for pid in "$@"; do [ ! -d "/proc/$pid" ] || echo "$pid"; done
}

@test "start ends a session that an interrupted run left, and begins a new one" {
    [ -n "${WINE64-}" ] || skip "Wine (wine64) is not installed"
    "$SESSION" start
    # shellcheck disable=SC2207 # one ID a word
    left=($(session_processes))
    [ "${#left[@]}" -gt 0 ] || { echo "no process of the session ran"; return 1; }
    # Started again, with no stop between, as after a run that was killed.
    "$SESSION" start
    [ -z "$(alive "${left[@]}")" ] || { echo "left running: $(alive "${left[@]}" | tr '\n' ' ')"; return 1; }
    [ -n "$(session_processes)" ] || { echo "no new session"; return 1; }
}

@test "stop ends its own prefix's session alone, not one whose prefix begins with its name" {
    [ -n "${WINE64-}" ] || skip "Wine (wine64) is not installed"
    WINEPREFIX=$PWD/prefix2 "$SESSION" start
    other=$(WINEPREFIX=$PWD/prefix2 session_processes)
    [ -n "$other" ] || { echo "no process of prefix2's session ran"; return 1; }
    "$SESSION" start
    "$SESSION" stop
    [ -z "$(session_processes)" ] || { echo "prefix's session left running"; return 1; }
    # Its server and services run on (the short-lived programs of its start
    # may have ended).
    # shellcheck disable=SC2086 # one ID a word
    [ -n "$(alive $other)" ] && [ -n "$(WINEPREFIX=$PWD/prefix2 session_processes)" ] ||
        { echo "prefix2's session was ended too"; return 1; }
    WINEPREFIX=$PWD/prefix2 "$SESSION" stop
    [ -z "$(WINEPREFIX=$PWD/prefix2 session_processes)" ]
}
