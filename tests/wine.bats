#!/usr/bin/env bats
# The Windows programs run against a real Windows API, Wine's, with the
# system locale that Wine takes from LC_ALL. CODEPAGES_WINDOWS_X86 is the
# 32-bit program that we ship, run by WINE32 where this machine runs 32-bit
# code; CODEPAGES_WINDOWS_X64 the 64-bit build, run by WINE64. WINEPREFIX,
# with a running server, comes from wine-session.

load helpers

setup() {
    cd "$BATS_TEST_TMPDIR"
}

# The report is the bytes alone, its length the status, arguments ignored.
check_report() {
    LC_ALL=ru_RU.UTF-8 run_program "$@"
    assert_report 1251-866
    LC_ALL=el_GR run_program "$@" /? --help '%d' 'a b'
    assert_report 1253-737
}

@test "the 32-bit program: the report, its status, and arguments ignored" {
    wine32_runs || skip "$wine32_why"
    check_report "$WINE32" "$CODEPAGES_WINDOWS_X86"
}

@test "the 64-bit program: the report, its status, and arguments ignored" {
    check_report "$WINE64" "$CODEPAGES_WINDOWS_X64"
}

@test "the 32-bit program: failed delivery is not reported" {
    wine32_runs || skip "$wine32_why"
    assert_failed_delivery_ignored 7 env LC_ALL=ja_JP.UTF-8 "$WINE32" "$CODEPAGES_WINDOWS_X86"
}

@test "the 64-bit program: failed delivery is not reported" {
    assert_failed_delivery_ignored 7 env LC_ALL=ja_JP.UTF-8 "$WINE64" "$CODEPAGES_WINDOWS_X64"
}

@test "the README's batch file takes both numbers under Wine's cmd.exe, or stops with a message" {
    # The ```bat block of the README's section on Windows.
    awk '/^## / { section = $0; next }
         section == "## Windows" && /^```bat$/ { block = 1; next }
         block && /^```$/ { block = 0; next }
         block' "$BATS_TEST_DIRNAME/../README.md" >recipe.bat
    grep -q 'for /f' recipe.bat
    # cmd finds codepages in the folder it runs in, as on Windows.
    cp "$CODEPAGES_WINDOWS_X64" codepages.exe
    LC_ALL=ru_RU.UTF-8 run_program "$WINE64" cmd /c recipe.bat
    [ "$(cat out)" = $'ANSI code page 1251, OEM code page 866\r' ] && [ "$status" -eq 0 ] ||
        { echo "wrote '$(cat out)', status $status, standard error '$(cat err)'"; return 1; }
    rm codepages.exe
    LC_ALL=ru_RU.UTF-8 run_program "$WINE64" cmd /c recipe.bat
    [ "$status" -eq 1 ] && [ ! -s out ] && grep -q 'codepages is not installed, or gave no answer' err ||
        { echo "without codepages: wrote '$(cat out)', status $status, standard error '$(cat err)'"; return 1; }
}
