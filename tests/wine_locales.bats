#!/usr/bin/env bats
# For every installed locale, the Windows program under Wine, with the
# locale in LC_ALL, and the Linux program, CODEPAGES_FIXTURE, with the locale
# in its locale file, give the same answer, but for the differences listed
# below. The Windows program is the 32-bit one we ship where this machine
# runs 32-bit code, and the 64-bit build elsewhere. WINEPREFIX, with a
# running server, comes from wine-session.

load helpers

# The names, without their codeset, for which the two programs differ on
# purpose. Wine answers 1252-437 for each, as for a locale it does not know;
# a first word, the class, stands before the names it covers.
DIFFERENCES='
# The C library names no script for these languages written in more than
# one, and Wine does not find the Windows locale, which names its script:
# the Linux program takes the C library'"'"'s default script, as the Windows
# locale of the country does (sr_RS: Cyrillic, 1251-855).
default-script az_AZ bs_BA iu_CA ks_IN pa_PK sr_ME sr_RS uz_UZ
# Windows has no system locale for the language in this territory or
# script: the Linux program answers the language'"'"'s code pages, those of
# the Windows its speakers use.
no-windows-locale ar_IN ar_SD ar_SS az_IR be_BY@latin bo_IN ca_AD ca_FR ca_IT
no-windows-locale de_BE de_BE@euro de_IT el_CY eu_FR eu_FR@euro fy_DE nl_AW om_KE
no-windows-locale ru_UA sd_IN so_DJ so_ET so_KE sq_MK tr_CY yi_US
'

setup() {
    cd "$BATS_TEST_TMPDIR"
    mkdir -p etc/default
}

@test "a run in which Wine fails, to start the program or as it ends, is tried again; the program's own runs alone decide" {
    # A stand-in for Wine and the program: each run takes the next line of
    # ./plan, noting it in ./runs: "start", Wine fails to start the
    # program, with nothing written or said; "crash", the program answers,
    # then Wine's loader fails as it ends, as Debian 12's Wine now and then
    # does; anything else, the program answers, with the status that the
    # line gives.
    cat >windows <<'SCRIPT'
#!/bin/sh
run=$(($(cat runs 2>/dev/null | wc -l) + 1))
echo run >>runs
what=$(sed -n "${run}p" plan)
case $what in
start) exit 1 ;;
crash) printf '%s' "$(cat answers)"; echo "Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion failed!" >&2; exit 127 ;;
*) printf '%s' "$(cat answers)"; exit "$what" ;;
esac
SCRIPT
    chmod +x windows
    # the runs, as ./plan says them | what the program writes | runs made | the report of a failure ('-': none)
    while IFS='|' read -r plan writes runs report; do
        tr ' ' '\n' <<<"$plan" >plan && echo "$writes" >answers && rm -f runs
        result=0
        wine_answer ./windows >message || result=$?
        what="$plan, writing '$writes'"
        [ "$(wc -l <runs)" -eq "$runs" ] || { echo "$what: run $(wc -l <runs) times"; return 1; }
        if [ "$report" = - ]; then
            [ "$result" -eq 0 ] && [ "$answer" = "$writes" ] || { echo "$what: $(cat message)"; return 1; }
        else
            [ "$result" -ne 0 ] || { echo "$what: taken as '$answer'"; return 1; }
            grep -qF "$report" message || { echo "$what: $(cat message)"; return 1; }
        fi
    done <<'CASES'
8|1251-866|1|-
start 8|1251-866|2|-
crash 8|1256-720|2|-
start crash 8|1251-866|3|-
start start start 8|1251-866|3|Wine failed in each of 3 runs: wrote '', status 1, standard error ''
crash crash crash|1251-866|3|then wrote '1251-866', status 127, standard error 'Inconsistency detected by ld.so
0|1251-866|1|wrote '1251-866', status 0
8|1251-86|1|wrote '1251-86', status 8
start 0|1251-866|2|wrote '1251-866', status 0
0||1|-
CASES
}

@test "for every installed locale the Windows and the Linux program agree" {
    if wine32_runs; then
        windows=("$WINE32" "$CODEPAGES_WINDOWS_X86") which=32-bit
    else
        windows=("$WINE64" "$CODEPAGES_WINDOWS_X64") which="64-bit ($wine32_why)"
    fi
    locale -a >locales
    [ "$(grep -vcxE 'C|C\.utf8|POSIX' locales)" -gt 0 ] || skip "no locales are installed but C and POSIX (locales-all)"

    declare -A class_of=() count=()
    while read -r class names; do
        case $class in '' | '#'*) continue ;; esac
        for name in $names; do class_of[$name]=$class; done
    done <<<"$DIFFERENCES"

    failures=() started=$SECONDS
    while read -r name; do
        printf 'LANG=%s\n' "$name" >etc/default/locale
        answer_of "$CODEPAGES_FIXTURE"
        linux=$answer
        wine_answer env LC_ALL="$name" "${windows[@]}"
        windows_answer=$answer

        [[ "$name" =~ ^([^.@]*)(\.[^@]*)?(@.*)?$ ]]
        class=${class_of[${BASH_REMATCH[1]}${BASH_REMATCH[3]}]-}
        if [ -z "$class" ]; then
            [ "$windows_answer" = "$linux" ] ||
                failures+=("$name: Windows $windows_answer, Linux $linux, and not a listed difference")
            class=agree
        elif [ "$windows_answer" != 1252-437 ] || [ "$linux" = 1252-437 ]; then
            failures+=("$name: Windows $windows_answer, Linux $linux, but listed as $class")
        fi
        count[$class]=$((${count[$class]:-0} + 1))
    done <locales

    {
        echo "$(wc -l <locales) locales, $which program, $((SECONDS - started)) s:"
        for class in "${!count[@]}"; do echo "  $class: ${count[$class]}"; done
    } >&3
    [ ${#failures[@]} -eq 0 ] || { printf '%s\n' "${failures[@]}"; return 1; }
}
