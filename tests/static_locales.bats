#!/usr/bin/env bats
# The static program of the plain tarballs, built against musl, answers as
# the program built against the C library of this machine, for every
# installed locale. Each is the test build that reads its locale files from
# etc/ below its working directory: CODEPAGES_FIXTURE against glibc,
# CODEPAGES_STATIC_FIXTURE, the x86-64 one, against musl.

load helpers

setup() {
    cd "$BATS_TEST_TMPDIR"
    mkdir -p etc/default
}

@test "for every installed locale the static program answers as the glibc one" {
    locale -a >locales
    [ "$(grep -vcxE 'C|C\.utf8|POSIX' locales)" -gt 0 ] || skip "no locales are installed but C and POSIX (locales-all)"
    failures=()
    while read -r name; do
        printf 'LANG=%s\n' "$name" >etc/default/locale
        answer_of "$CODEPAGES_FIXTURE"
        glibc=$answer
        answer_of "$CODEPAGES_STATIC_FIXTURE"
        [ "$answer" = "$glibc" ] || failures+=("$name: static $answer, glibc $glibc")
    done <locales
    echo "$(wc -l <locales) locales" >&3
    [ ${#failures[@]} -eq 0 ] || { printf '%s\n' "${failures[@]}"; return 1; }
}
