#include "code_pages.h"

#include "text.h"

namespace codepages {

namespace {

// The pairs Windows uses, named after the scripts they serve.
constexpr CodePages kUnitedStates{1252, 437};
constexpr CodePages kWesternEuropean{1252, 850};
constexpr CodePages kCentralEuropean{1250, 852};
constexpr CodePages kCyrillic{1251, 866};
constexpr CodePages kSerbianCyrillic{1251, 855};
constexpr CodePages kGreek{1253, 737};
constexpr CodePages kTurkish{1254, 857};
constexpr CodePages kHebrew{1255, 862};
constexpr CodePages kArabic{1256, 720};
constexpr CodePages kBaltic{1257, 775};
constexpr CodePages kVietnamese{1258, 1258};
constexpr CodePages kThai{874, 874};
constexpr CodePages kJapanese{932, 932};
constexpr CodePages kSimplifiedChinese{936, 936};
constexpr CodePages kKorean{949, 949};
constexpr CodePages kTraditionalChinese{950, 950};
// Windows has no legacy code page for some scripts and answers CP_UTF8.
constexpr CodePages kUnicodeOnly{65001, 65001};

// What Windows answers before it is told anything else, and for a locale it
// does not know.
constexpr CodePages kDefault = kUnitedStates;

struct LanguageCodePages {
    std::string_view language;
    CodePages pages;
};

// Every language of the Windows system locales that a POSIX system may name,
// by ISO 639 code, with the code pages of its usual territory and script.
constexpr LanguageCodePages kLanguages[] = {
    {"af", kWesternEuropean},    {"am", kUnicodeOnly},        {"ar", kArabic},
    {"as", kUnicodeOnly},        {"az", kTurkish},            {"be", kCyrillic},
    {"bg", kCyrillic},           {"bn", kUnicodeOnly},        {"bo", kUnicodeOnly},
    {"br", kWesternEuropean},    {"bs", kCentralEuropean},    {"ca", kWesternEuropean},
    {"chr", kUnicodeOnly},       {"ckb", kArabic},            {"cs", kCentralEuropean},
    {"cy", kWesternEuropean},    {"da", kWesternEuropean},    {"de", kWesternEuropean},
    {"dsb", kWesternEuropean},   {"dv", kUnicodeOnly},        {"dz", kUnicodeOnly},
    {"el", kGreek},              {"en", kUnitedStates},       {"es", kWesternEuropean},
    {"et", kBaltic},             {"eu", kWesternEuropean},    {"fa", kArabic},
    {"ff", kWesternEuropean},    {"fi", kWesternEuropean},    {"fil", kUnitedStates},
    {"fo", kWesternEuropean},    {"fr", kWesternEuropean},    {"fy", kWesternEuropean},
    {"ga", kWesternEuropean},    {"gd", kWesternEuropean},    {"gl", kWesternEuropean},
    {"gu", kUnicodeOnly},        {"ha", kUnitedStates},       {"he", kHebrew},
    {"hi", kUnicodeOnly},        {"hr", kCentralEuropean},    {"hsb", kWesternEuropean},
    {"hu", kCentralEuropean},    {"hy", kUnicodeOnly},        {"id", kWesternEuropean},
    {"ig", kUnitedStates},       {"is", kWesternEuropean},    {"it", kWesternEuropean},
    {"iu", kUnicodeOnly},        {"ja", kJapanese},           {"ka", kUnicodeOnly},
    {"kk", kUnicodeOnly},        {"kl", kWesternEuropean},    {"km", kUnicodeOnly},
    {"kn", kUnicodeOnly},        {"ko", kKorean},             {"kok", kUnicodeOnly},
    {"ks", kUnicodeOnly},        {"ky", kCyrillic},           {"lb", kWesternEuropean},
    {"lo", kUnicodeOnly},        {"lt", kBaltic},             {"lv", kBaltic},
    {"mi", kUnicodeOnly},        {"mk", kCyrillic},           {"ml", kUnicodeOnly},
    {"mn", kCyrillic},           {"mni", kUnicodeOnly},       {"mr", kUnicodeOnly},
    {"ms", kWesternEuropean},    {"mt", kUnicodeOnly},        {"my", kUnicodeOnly},
    {"nb", kWesternEuropean},    {"ne", kUnicodeOnly},        {"nl", kWesternEuropean},
    {"nn", kWesternEuropean},    {"nso", kWesternEuropean},   {"oc", kWesternEuropean},
    {"om", kUnicodeOnly},        {"or", kUnicodeOnly},        {"pa", kUnicodeOnly},
    {"pl", kCentralEuropean},    {"ps", kUnicodeOnly},        {"pt", kWesternEuropean},
    {"quz", kWesternEuropean},   {"ro", kCentralEuropean},    {"ru", kCyrillic},
    {"rw", kUnitedStates},       {"sa", kUnicodeOnly},        {"sah", kCyrillic},
    {"sd", kArabic},             {"se", kWesternEuropean},    {"si", kUnicodeOnly},
    {"sk", kCentralEuropean},    {"sl", kCentralEuropean},    {"so", kUnicodeOnly},
    {"sq", kCentralEuropean},    {"sr", kSerbianCyrillic},    {"st", kUnicodeOnly},
    {"sv", kWesternEuropean},    {"sw", kUnitedStates},       {"syr", kUnicodeOnly},
    {"ta", kUnicodeOnly},        {"te", kUnicodeOnly},        {"tg", kCyrillic},
    {"th", kThai},               {"ti", kUnicodeOnly},        {"tk", kCentralEuropean},
    {"tn", kWesternEuropean},    {"tr", kTurkish},            {"ts", kUnicodeOnly},
    {"tt", kCyrillic},           {"ug", kArabic},             {"uk", kCyrillic},
    {"ur", kArabic},             {"uz", kTurkish},            {"ve", kUnicodeOnly},
    {"vi", kVietnamese},         {"wo", kWesternEuropean},    {"xh", kWesternEuropean},
    {"yi", kUnicodeOnly},        {"yo", kUnitedStates},       {"zh", kSimplifiedChinese},
    {"zu", kWesternEuropean},
};

struct VariantCodePages {
    std::string_view language;
    std::string_view variant;  // a territory, or a modifier naming a script
    CodePages pages;
};

// Territories whose Windows locale differs from its language's usual one.
constexpr VariantCodePages kTerritories[] = {
    {"en", "AU", kWesternEuropean},    {"en", "BZ", kWesternEuropean},
    {"en", "CA", kWesternEuropean},    {"en", "GB", kWesternEuropean},
    {"en", "HK", kWesternEuropean},    {"en", "IE", kWesternEuropean},
    {"en", "JM", kWesternEuropean},    {"en", "NZ", kWesternEuropean},
    {"en", "TT", kWesternEuropean},    {"pa", "PK", kArabic},
    {"zh", "HK", kTraditionalChinese}, {"zh", "MO", kTraditionalChinese},
    {"zh", "TW", kTraditionalChinese},
};

// Modifiers that choose the other script of a language written in two.
// Without one, the C library's default script holds: Cyrillic for Serbian,
// Latin for Azerbaijani, Bosnian and Uzbek, Arabic for Sindhi.
constexpr VariantCodePages kScripts[] = {
    {"az", "cyrillic", kCyrillic},        {"bs", "cyrillic", kSerbianCyrillic},
    {"sd", "devanagari", kUnicodeOnly},   {"sr", "latin", kCentralEuropean},
    {"uz", "cyrillic", kCyrillic},
};

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i]))
            return false;
    return true;
}

// Takes the text up to the first of `stops` off the front of `rest`.
std::string_view take_until(std::string_view& rest, std::string_view stops)
{
    const std::string_view taken = before(rest, rest.find_first_of(stops));
    rest.remove_prefix(taken.size());
    return taken;
}

template <std::size_t N>
const CodePages* find_variant(const VariantCodePages (&table)[N], std::string_view language,
                              std::string_view variant)
{
    for (const VariantCodePages& entry : table)
        if (equal_ignoring_case(entry.language, language) && equal_ignoring_case(entry.variant, variant))
            return &entry.pages;
    return nullptr;
}

}  // namespace

CodePages code_pages_for_locale(std::string_view locale)
{
    if (locale.empty())
        return kDefault;

    std::string_view rest = locale;
    const std::string_view language = take_until(rest, "_.@");
    std::string_view territory, modifier;
    if (rest.starts_with('_')) {
        rest.remove_prefix(1);
        territory = take_until(rest, ".@");
    }
    // The codeset says how this machine stores text, not which Windows its
    // users deal with, so it is skipped: ru_RU.UTF-8 answers as ru_RU does.
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        (void)take_until(rest, "@");
    }
    if (rest.starts_with('@'))
        modifier = from(rest, 1);

    if (language == "C" || language == "POSIX")
        return kDefault;

    if (const CodePages* pages = find_variant(kScripts, language, modifier))
        return *pages;
    if (const CodePages* pages = find_variant(kTerritories, language, territory))
        return *pages;
    for (const LanguageCodePages& entry : kLanguages)
        if (equal_ignoring_case(entry.language, language))
            return entry.pages;
    return kDefault;
}

bool parse_code_page(std::string_view digits, std::uint32_t& code_page)
{
    if (digits.empty() || digits.size() > 5)
        return false;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    code_page = value;
    return true;
}

}  // namespace codepages
