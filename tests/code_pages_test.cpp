#include "code_pages.h"

#include <gtest/gtest.h>

#include <string_view>

namespace codepages {
namespace {

struct LocaleCase {
    std::string_view locale;
    CodePages expected;
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << '"' << c.locale << '"'; }

class CodePagesForLocale : public testing::TestWithParam<LocaleCase> {};

TEST_P(CodePagesForLocale, MatchesWindows)
{
    const CodePages got = code_pages_for_locale(GetParam().locale);
    EXPECT_EQ(got.ansi, GetParam().expected.ansi);
    EXPECT_EQ(got.oem, GetParam().expected.oem);
}

// What Windows reports with each of these as its system locale.
INSTANTIATE_TEST_SUITE_P(SystemLocales, CodePagesForLocale, testing::Values(
    LocaleCase{"en_US", {1252, 437}},   LocaleCase{"en_GB", {1252, 850}},
    LocaleCase{"de_DE", {1252, 850}},   LocaleCase{"pt_BR", {1252, 850}},
    LocaleCase{"ru_RU", {1251, 866}},   LocaleCase{"uk_UA", {1251, 866}},
    LocaleCase{"pl_PL", {1250, 852}},   LocaleCase{"el_GR", {1253, 737}},
    LocaleCase{"tr_TR", {1254, 857}},   LocaleCase{"he_IL", {1255, 862}},
    LocaleCase{"ar_SA", {1256, 720}},   LocaleCase{"fa_IR", {1256, 720}},
    LocaleCase{"lt_LT", {1257, 775}},   LocaleCase{"vi_VN", {1258, 1258}},
    LocaleCase{"th_TH", {874, 874}},    LocaleCase{"ja_JP", {932, 932}},
    LocaleCase{"ko_KR", {949, 949}},    LocaleCase{"zh_CN", {936, 936}},
    LocaleCase{"zh_SG", {936, 936}},    LocaleCase{"zh_TW", {950, 950}},
    LocaleCase{"zh_HK", {950, 950}},    LocaleCase{"en_AU", {1252, 850}},
    LocaleCase{"en_ZA", {1252, 437}},   LocaleCase{"fr_CA", {1252, 850}},
    LocaleCase{"sw_KE", {1252, 437}},   LocaleCase{"kk_KZ", {65001, 65001}},
    LocaleCase{"ar_EG", {1256, 720}},   LocaleCase{"ug_CN", {1256, 720}},
    LocaleCase{"ckb_IQ", {1256, 720}},  LocaleCase{"pa_IN", {65001, 65001}},
    LocaleCase{"pa_PK", {1256, 720}},   LocaleCase{"de_IT", {1252, 850}}));

// Territories and scripts that the C library ships no locale for, so that
// only these cases check them: Windows' own locales zh-MO, en-BZ, en-JM,
// en-TT, az-Cyrl-AZ and bs-Cyrl-BA.
INSTANTIATE_TEST_SUITE_P(NotShippedByTheCLibrary, CodePagesForLocale, testing::Values(
    LocaleCase{"zh_MO", {950, 950}},               LocaleCase{"en_BZ", {1252, 850}},
    LocaleCase{"en_JM", {1252, 850}},              LocaleCase{"en_TT", {1252, 850}},
    LocaleCase{"az_AZ@cyrillic", {1251, 866}},     LocaleCase{"bs_BA@cyrillic", {1251, 855}}));

// Languages written in more than one script: the C library's default script
// unless a modifier names the other.
INSTANTIATE_TEST_SUITE_P(Scripts, CodePagesForLocale, testing::Values(
    LocaleCase{"sr_RS", {1251, 855}},         LocaleCase{"sr_ME", {1251, 855}},
    LocaleCase{"sr_RS@latin", {1250, 852}},   LocaleCase{"sr_ME@latin", {1250, 852}},
    LocaleCase{"az_AZ", {1254, 857}},         LocaleCase{"uz_UZ", {1254, 857}},
    LocaleCase{"uz_UZ@cyrillic", {1251, 866}}, LocaleCase{"bs_BA", {1250, 852}},
    LocaleCase{"be_BY@latin", {1251, 866}},   LocaleCase{"sd_IN", {1256, 720}},
    LocaleCase{"sd_IN@devanagari", {65001, 65001}}));

// Unicode-only languages, unknown ones, and the locales that name no language.
INSTANTIATE_TEST_SUITE_P(Fallbacks, CodePagesForLocale, testing::Values(
    LocaleCase{"hi_IN", {65001, 65001}},  LocaleCase{"ka_GE", {65001, 65001}},
    LocaleCase{"hy_AM", {65001, 65001}},  LocaleCase{"am_ET", {65001, 65001}},
    LocaleCase{"xx_YY", {1252, 437}},     LocaleCase{"eo", {1252, 437}},
    LocaleCase{"", {1252, 437}},          LocaleCase{"C", {1252, 437}},
    LocaleCase{"POSIX", {1252, 437}},     LocaleCase{"en", {1252, 437}},
    LocaleCase{"de", {1252, 850}},        LocaleCase{"zh", {936, 936}}));

// The codeset, UTF-8 in any spelling or a legacy one, and any modifier that
// names no script, change nothing: the language, territory and script decide.
INSTANTIATE_TEST_SUITE_P(Codesets, CodePagesForLocale, testing::Values(
    LocaleCase{"ru_RU.UTF-8", {1251, 866}},       LocaleCase{"de_DE.utf8", {1252, 850}},
    LocaleCase{"ja_JP.Utf-8", {932, 932}},        LocaleCase{"sr_RS.UTF-8@latin", {1250, 852}},
    LocaleCase{"en_US.UTF-8", {1252, 437}},       LocaleCase{"zh_TW.UTF-8", {950, 950}},
    LocaleCase{"hi_IN.UTF-8", {65001, 65001}},    LocaleCase{"C.UTF-8", {1252, 437}},
    LocaleCase{"C.utf8", {1252, 437}},            LocaleCase{"POSIX.UTF-8", {1252, 437}},
    LocaleCase{"xx_YY.UTF-8", {1252, 437}},       LocaleCase{"ru_RU.KOI8-R", {1251, 866}},
    LocaleCase{"ja_JP.eucJP", {932, 932}},        LocaleCase{"zh_TW.Big5", {950, 950}},
    LocaleCase{"de_DE@euro", {1252, 850}},        LocaleCase{"de_DE.ISO-8859-15@euro", {1252, 850}},
    LocaleCase{"en_US.UTF-16", {1252, 437}},      LocaleCase{"uz_UZ.utf8@cyrillic", {1251, 866}},
    LocaleCase{"ru_RU.", {1251, 866}},            LocaleCase{"sr_RS.ISO-8859-5@latin", {1250, 852}}));

// Names that are malformed, or in a case the C library would not write.
INSTANTIATE_TEST_SUITE_P(Malformed, CodePagesForLocale, testing::Values(
    LocaleCase{"RU_ru", {1251, 866}},        LocaleCase{"zh_tw", {950, 950}},
    LocaleCase{"SR_RS@LATIN", {1250, 852}},  LocaleCase{"UZ_UZ", {1254, 857}},
    LocaleCase{"EN_NZ", {1252, 850}},        LocaleCase{"_RU", {1252, 437}},
    LocaleCase{"@latin", {1252, 437}},       LocaleCase{"ru_", {1251, 866}},
    LocaleCase{"r", {1252, 437}},            LocaleCase{"rus_RU", {1252, 437}},
    LocaleCase{"ru RU", {1252, 437}},        LocaleCase{std::string_view("ru\0RU", 5), {1252, 437}},
    LocaleCase{"/etc/passwd", {1252, 437}}));

}  // namespace
}  // namespace codepages
