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

# wine_answer LOCALE: sets $answer to what the Windows program, ${windows[@]},
# wrote under Wine with LOCALE in LC_ALL. On a loaded machine Wine now and
# then fails to start a program: it ends with nothing written and nothing
# said. The program itself never does that, so such a run is tried once
# more, and only a second one fails, reporting both. Anything else that is
# not an answer fails at once.
wine_answer() {
    local attempt status run first=
    for attempt in 1 2; do
        status=0
        answer=$(env LC_ALL="$1" "${windows[@]}" 2>err) || status=$?
        [ "$status" -ne "${#answer}" ] || [ -s err ] || return 0
        run="wrote '$answer', status $status, standard error '$(cat err)'"
        if [ -n "$answer" ] || [ -s err ] || [ "$attempt" = 2 ]; then
            echo "LC_ALL=$1 ${windows[*]}: ${first:+first $first, then }$run"
            return 1
        fi
        first=$run
    done
}

@test "a Wine that fails to start the program is tried once more, and only then fails" {
    # A stand-in for Wine and the program: it notes each run in ./runs,
    # fails to start as often as ./starts says, then answers as ./answers
    # and ./status say.
    cat >windows <<'SCRIPT'
#!/bin/sh
echo run >>runs
failures=$(cat starts)
if [ "$failures" -gt 0 ]; then echo $((failures - 1)) >starts; exit 1; fi
printf '%s' "$(cat answers)"
exit "$(cat status)"
SCRIPT
    chmod +x windows
    windows=("$PWD/windows")
    # start failures | what it then writes | its status | runs | the report of a failure ('-': none)
    while read -r starts writes status runs report; do
        echo "$starts" >starts && echo "$writes" >answers && echo "$status" >status && rm -f runs
        result=0
        wine_answer ru_RU.UTF-8 >message || result=$?
        what="$starts start failures, then '$writes' ($status)"
        [ "$(wc -l <runs)" -eq "$runs" ] || { echo "$what: run $(wc -l <runs) times"; return 1; }
        if [ "$report" = - ]; then
            [ "$result" -eq 0 ] && [ "$answer" = "$writes" ] || { echo "$what: $(cat message)"; return 1; }
        else
            [ "$result" -ne 0 ] || { echo "$what: taken as '$answer'"; return 1; }
            grep -qF "$report" message || { echo "$what: $(cat message)"; return 1; }
        fi
    done <<'CASES'
0 1251-866 8 1 -
1 1251-866 8 2 -
2 1251-866 8 2 first wrote '', status 1, standard error '', then wrote '', status 1
0 1251-866 0 1 wrote '1251-866', status 0
0 1251-86 8 1 wrote '1251-86', status 8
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
        wine_answer "$name"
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
