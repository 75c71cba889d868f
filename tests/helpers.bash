# Shared by the bats tests of the built programs.

# A build's environment may name a locale that the machine lacks, of which
# the tests' own tools, bash and perl, would warn on the standard error of
# each program they start. The program reads no environment; where the
# locale is missing, the tests run in C.UTF-8, which every C library has.
if [ -n "$(locale 2>&1 >/dev/null)" ]; then
    export LC_ALL=C.UTF-8
fi

# Runs a command with its standard output in file `out`, standard error in
# `err` and exit status in $status. A shell may leave SIGPIPE ignored; the
# program must not rely on that, so it starts at default.
run_program() {
    status=0
    perl -e '$SIG{PIPE} = "DEFAULT"; exec @ARGV or die' -- "$@" >out 2>err || status=$?
}

# Asserts that the last run wrote exactly $1, nothing else, and returned its length.
assert_report() {
    [ "$(od -An -c out)" = "$(printf '%s' "$1" | od -An -c)" ] || {
        echo "expected '$1', got '$(cat out)'"; return 1; }
    [ "$status" -eq "${#1}" ] || { echo "status $status for '$1'"; return 1; }
    [ ! -s err ] || { echo "standard error: $(cat err)"; return 1; }
}

# Runs "$@" and sets $answer to what it wrote. Fails, saying why, unless it
# wrote nothing else and its status is the answer's length. Standard output
# is a pipe: Wine is several times slower writing to a file.
answer_of() {
    local status=0
    answer=$("$@" 2>err) || status=$?
    [ "$status" -eq "${#answer}" ] && [ ! -s err ] ||
        { echo "$*: wrote '$answer', status $status, standard error '$(cat err)'"; return 1; }
}

# Runs "$@", the Windows program under Wine, and sets $answer to what it
# wrote, as answer_of does. The program writes nothing on standard error,
# ever; Wine's own failures (a loader that cannot start the program, or
# fails as it ends; a server that does not answer) say so there, or end
# the run with nothing written. Such a run says nothing of the program and
# is tried again, three times in all; a run of the program's own, where
# Wine said nothing, alone decides, and fails at once where its status is
# not the length of what it wrote.
wine_answer() {
    local _ status runs=""
    for _ in 1 2 3; do
        status=0
        answer=$("$@" 2>err) || status=$?
        if [ ! -s err ] && { [ -n "$answer" ] || [ "$status" -eq 0 ]; }; then
            [ "$status" -eq "${#answer}" ] && return 0
            echo "$*: ${runs:+after Wine failed: $runs; then }wrote '$answer', status $status"
            return 1
        fi
        runs="${runs:+$runs; then }wrote '$answer', status $status, standard error '$(cat err)'"
    done
    echo "$*: Wine failed in each of 3 runs: $runs"
    return 1
}

# Asserts that the command in "$@" reports no failure to deliver its report:
# with standard output on a full device, closed, and on a pipe whose reader
# has gone, it writes nothing to standard error and its status is still $1.
assert_failed_delivery_ignored() {
    local expected=$1 how
    shift
    for how in full closed broken-pipe; do
        status=0
        case $how in
        full) "$@" >/dev/full 2>err || status=$? ;;
        closed) "$@" >&- 2>err || status=$? ;;
        # The write fails with EPIPE; and SIGPIPE, back at its default here,
        # would kill the process if the program did not ignore it.
        broken-pipe)
            perl -e 'pipe(my $r, my $w) or die; close $r; open STDOUT, ">&", $w or die;
                     $SIG{PIPE} = "DEFAULT"; exec @ARGV or die' -- "$@" 2>err || status=$? ;;
        esac
        [ "$status" -eq "$expected" ] || { echo "$how: status $status, not $expected"; return 1; }
        [ ! -s err ] || { echo "$how: standard error: $(cat err)"; return 1; }
    done
}

# Whether this machine runs Wine's 32-bit loader, WINE32. If not, returns
# false with the reason in $wine32_why: some kernels run no 32-bit x86 code,
# and starting the loader fails with "Exec format error".
wine32_runs() {
    if [ -z "${WINE32-}" ]; then
        wine32_why="Wine's 32-bit loader is not installed (wine32 from the i386 architecture)"
        return 1
    fi
    if ! wine32_why=$("$WINE32" --version 2>&1 >/dev/null); then
        wine32_why="this machine cannot start Wine's 32-bit loader: ${wine32_why#*"$WINE32": }"
        return 1
    fi
}

# Asserts that the Linux program $1 has Debian's usual hardening: relocations
# read-only and bound before main, a position-independent program that the
# loader (or, in a static one, its own start code) places at a random
# address, a stack that cannot run code, and, but with $3 "sanitized", the
# stack protector, whose check the C library makes; with $2 1, also
# fortified printf. With $3 "static", the program has no dynamic symbols, and
# the stack protector is looked for in its symbol table; with "stripped
# static", it has lost that too, and is not looked for.
assert_hardened() {
    local program=$1 fortified=$2 symbols=--dyn-syms
    readelf -d "$program" >dynamic
    grep -Eq '\(FLAGS\)[[:space:]]+BIND_NOW' dynamic || { echo "$program: not BIND_NOW"; return 1; }
    grep -Eq '\(FLAGS_1\)[[:space:]]+Flags: NOW PIE' dynamic || { echo "$program: not PIE"; return 1; }
    readelf -lW "$program" >segments
    grep -q 'GNU_RELRO' segments || { echo "$program: no RELRO"; return 1; }
    grep -Eq 'GNU_STACK([[:space:]]+0x[0-9a-f]+){5}[[:space:]]+RW[[:space:]]' segments ||
        { echo "$program: the stack is not read-write only: $(grep GNU_STACK segments)"; return 1; }
    [ "${3-}" != "stripped static" ] || return 0
    [ "${3-}" != static ] || symbols=--syms
    readelf "$symbols" -W "$program" >symbols
    [ "${3-}" = sanitized ] || grep -q ' __stack_chk_fail' symbols || { echo "$program: no stack protector"; return 1; }
    [ "$fortified" = 0 ] || grep -q ' __printf_chk' symbols || { echo "$program: printf not fortified"; return 1; }
}

# Asserts that the Linux program $1 is static and position-independent: an
# ELF file of type DYN that names no loader and needs no library.
assert_static_pie() {
    readelf -h "$1" | grep -Eq 'Type:[[:space:]]+DYN ' || { echo "$1: not of type DYN: $(readelf -h "$1" | grep Type:)"; return 1; }
    # grep -c prints 0 when nothing matches, and nothing if it cannot read.
    [ "$(readelf -lW "$1" | grep -c INTERP)" = 0 ] || { echo "$1 names a loader"; return 1; }
    [ "$(readelf -dW "$1" | grep -c NEEDED)" = 0 ] || { echo "$1 needs a library"; return 1; }
}

# port_of LOG: the port on loopback that a web server of the tests'
# (python3 -m http.server, tests/held-server) names in the first line of
# its log LOG, once it has written it, within 30 seconds, many times what
# starting takes; fails, showing the log, where it has not.
port_of() {
    local _ port
    for _ in $(seq 3000); do
        port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9][0-9]*\).*/\1/p' "$1")
        [ -z "$port" ] || { echo "$port"; return 0; }
        sleep 0.01
    done
    cat "$1" >&2
    return 1
}
