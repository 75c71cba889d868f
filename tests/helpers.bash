# Shared by the bats tests of the built programs.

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

