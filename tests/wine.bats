#!/usr/bin/env bats
# The Windows program run against a real Windows API, Wine's: WINE names the
# loader, CODEPAGES_WINDOWS the 64-bit program (the kernels this runs on may
# not run 32-bit code; both builds share every line of source), and
# CODEPAGES_FIXTURE the Linux program reading etc/ below its directory.
# WINEPREFIX, with a running server, comes from wine-session.

load helpers

setup() {
    cd "$BATS_TEST_TMPDIR"
    mkdir -p etc/default
}

@test "the report has no line end and the status is its length" {
    LC_ALL=ru_RU.KOI8-R run_program "$WINE" "$CODEPAGES_WINDOWS"
    assert_report 1251-866
    ! grep -q $'[\r\n]' out
}

@test "arguments are ignored" {
    LC_ALL=el_GR run_program "$WINE" "$CODEPAGES_WINDOWS" /? --help '%d' 'a b'
    assert_report 1253-737
}

@test "for the same locale the Windows and the Linux program agree" {
    # Wine takes the system locale from LC_ALL; the Linux program from its
    # locale file. Left out: UTF-8 locales (Wine reports their legacy code
    # pages, Windows with its UTF-8 option 65001) and sr_RS, az_AZ, uz_UZ and
    # bs_BA, for which Wine does not know Windows' default script.
    for locale in ja_JP.eucJP ru_RU.KOI8-R de_DE en_US el_GR zh_TW.euctw \
        ko_KR.euckr th_TH pl_PL tr_TR he_IL ar_SA en_GB pt_BR zh_CN.GB2312 \
        zh_SG.GBK zh_HK.big5hkscs lt_LT et_EE.iso885915 uk_UA ka_GE hy_AM.armscii8; do
        printf 'LANG=%s\n' "$locale" >etc/default/locale
        run_program "$CODEPAGES_FIXTURE"
        linux=$(cat out)
        LC_ALL=$locale run_program "$WINE" "$CODEPAGES_WINDOWS"
        assert_report "$linux" || { echo "for $locale"; return 1; }
        echo "$locale $linux" >&3
    done
}
