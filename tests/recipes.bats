#!/usr/bin/env bats
# The recipes in README.md's "What it is for", run as written there, on a
# text file and a ZIP archive as a Russian Windows writes them, with
# `codepages` on PATH: CODEPAGES_FIXTURE, whose locale file says ru_RU.UTF-8.
# A recipe that no longer gives back the Russian text and names fails here.

load helpers

# What a Russian Windows writes: text in code page 1251, with CR LF line ends.
TEXT=$'Привет, мир!\r\nЁжик в тумане.\r\n'
TEXT_CP1251='\317\360\350\342\345\362, \354\350\360!\r\n\250\346\350\352 \342 \362\363\354\340\355\345.\r\n'
# File names in ZIP archives, in code page 866: Отчёт.txt and Документы/Письмо.txt.
NAMES=$'Отчёт.txt\nДокументы/Письмо.txt'

setup_file() {
    # Each ```sh block of the section, in order, as recipe1.sh, recipe2.sh, ...
    awk -v dir="$BATS_FILE_TMPDIR" '
        /^## / { section = $0; next }
        section == "## What it is for" && /^```sh$/ { n++; block = 1; next }
        block && /^```$/ { block = 0; next }
        block { print > (dir "/recipe" n ".sh") }
    ' "$BATS_TEST_DIRNAME/../README.md"
}

setup() {
    cd "$BATS_TEST_TMPDIR"
    mkdir -p etc/default bin
    printf 'LANG=ru_RU.UTF-8\n' >etc/default/locale
    ln -s "$CODEPAGES_FIXTURE" bin/codepages
    PATH=$PWD/bin:$PATH
    # As in a container: no locale set, so the C library's is plain ASCII.
    # bsdtar, which writes names in the locale's character set, is given
    # one by its recipe.
    unset LANG LC_CTYPE
    export LC_ALL=C

    printf "$TEXT_CP1251" >notes.txt
    # Python's zipfile writes names as ASCII or as UTF-8 with the UTF-8 flag,
    # so it writes ASCII stand-ins of the same length, replaced afterwards by
    # the CP866 bytes, in the local header and in the central directory.
    python3 - <<'ZIP'
import zipfile
entries = [(b'\216\342\347\361\342.txt', b'report\r\n'),
           (b'\204\256\252\343\254\245\255\342\353/\217\250\341\354\254\256.txt', b'letter\r\n')]
with zipfile.ZipFile('archive.zip', 'w') as archive:
    for i, (name, data) in enumerate(entries):
        archive.writestr(chr(ord('a') + i) * len(name), data)
raw = open('archive.zip', 'rb').read()
for i, (name, data) in enumerate(entries):
    stand_in = (chr(ord('a') + i) * len(name)).encode()
    assert raw.count(stand_in) == 2
    raw = raw.replace(stand_in, name)
open('archive.zip', 'wb').write(raw)
ZIP
}

# Runs the recipe that mentions $1, after the first one, which reads the
# code pages, as one script with `set -e`.
run_recipe() {
    local found
    found=$(grep -lF -- "$1" "$BATS_FILE_TMPDIR"/recipe*.sh) || { echo "no recipe with '$1'"; return 1; }
    [ "$(wc -l <<<"$found")" -eq 1 ] || { echo "more than one recipe with '$1': $found"; return 1; }
    cat "$BATS_FILE_TMPDIR/recipe1.sh" "$found" >recipe.sh
    sh -e recipe.sh >out 2>err || { echo "$(cat recipe.sh)"; echo "failed: $(cat err)"; return 1; }
}

need_python_3_11() {
    python3 -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
        skip "zipfile's --metadata-encoding needs Python 3.11 or later"
}

# The file, byte for byte, is the Russian text in UTF-8.
assert_text() {
    printf '%s' "$TEXT" >expected
    cmp expected "$1"
}

# The unpacked files have the Russian names and their contents.
assert_unpacked() {
    [ "$(cd unpacked && find . -type f | sort)" = $'./Документы/Письмо.txt\n./Отчёт.txt' ]
    printf 'report\r\n' >expected
    cmp expected unpacked/Отчёт.txt
}

@test "the code pages are read under set -e" {
    echo 'echo "$ansi $oem"' >print.sh
    cat "$BATS_FILE_TMPDIR/recipe1.sh" print.sh >recipe.sh
    run sh -e recipe.sh
    [ "$status" -eq 0 ]
    [ "$output" = "1251 866" ]
}

@test "the first recipe stops with a message where codepages is missing or answers nothing" {
    echo 'echo "went on with $ansi $oem"' >print.sh
    cat "$BATS_FILE_TMPDIR/recipe1.sh" print.sh >recipe.sh
    # No codepages on PATH; one that prints nothing. The recipe needs only
    # the shell's own commands, so PATH is bin/ alone: a codepages that the
    # machine has installed is not found either.
    for program in missing silent; do
        rm -f bin/codepages
        [ "$program" = missing ] || { printf '#!/bin/sh\nexit 0\n' >bin/codepages && chmod +x bin/codepages; }
        status=0
        env PATH="$PWD/bin" /bin/sh -e recipe.sh >out 2>err || status=$?
        [ "$status" -ne 0 ] && [ ! -s out ] || { echo "$program: status $status, $(cat out)"; return 1; }
        grep -q 'codepages is not installed, or gave no answer' err || { echo "$program: $(cat err)"; return 1; }
    done
}

@test "iconv decodes the text file" {
    run_recipe iconv
    assert_text notes-utf8.txt
}

@test "Python decodes the text file" {
    run_recipe 'sys.stdout.buffer.write'
    assert_text notes-utf8.txt
}

@test "Python's zipfile lists and unpacks the archive" {
    need_python_3_11
    run_recipe 'zipfile'
    [ "$(grep -c -e '^Отчёт\.txt ' -e '^Документы/Письмо\.txt ' out)" -eq 2 ]
    assert_unpacked
}

@test "bsdtar lists and unpacks the archive" {
    command -v bsdtar >/dev/null || skip "bsdtar (libarchive-tools) is not installed"
    run_recipe bsdtar
    [ "$(cat out)" = "$NAMES" ]
    assert_unpacked
}

@test "the README's Dockerfile lines set an image's language for codepages" {
    # Each RUN line of a ```dockerfile block, run here with the image's
    # /etc/ as etc/ below this folder, where the fixture reads it.
    awk '/^```dockerfile$/ { block = 1; next } block && /^```$/ { block = 0; next }
         block && sub(/^RUN /, "")' "$BATS_TEST_DIRNAME/../README.md" >lines
    [ "$(wc -l <lines)" -eq 2 ] || { cat lines; return 1; }
    while read -r line; do
        rm -rf etc && mkdir -p etc/default etc/profile.d
        here=${line//>\/etc\//>etc/}
        # Never the machine's own /etc.
        [[ "$here" != */etc/* ]] || { echo "not run, as it would write to /etc: $line"; return 1; }
        sh -ec "$here"
        [ "$(find etc -type f | wc -l)" -eq 1 ] || { echo "$line"; find etc -type f; return 1; }
        run_program codepages
        assert_report 1251-866 || { echo "after $line"; return 1; }
    done <lines
}

@test "the README's install line for the tests names the packages of tools/test-packages" {
    line=$(awk '/^## / { section = $0 } section == "## Test" && /^apt-get update && apt-get install [a-z]/ { print; exit }' \
        "$BATS_TEST_DIRNAME/../README.md")
    [ -n "$line" ]
    [ "${line#apt-get update && apt-get install }" = "$("$BATS_TEST_DIRNAME/../tools/test-packages" | tr '\n' ' ' | sed 's/ $//')" ] ||
        { echo "README: $line"; "$BATS_TEST_DIRNAME/../tools/test-packages"; return 1; }
}
