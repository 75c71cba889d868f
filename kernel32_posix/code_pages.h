// The ANSI and OEM code pages that Windows uses for a given system locale.
#ifndef CODEPAGES_CODE_PAGES_H
#define CODEPAGES_CODE_PAGES_H

#include <cstdint>
#include <string_view>

namespace codepages {

struct CodePages {
    std::uint32_t ansi;
    std::uint32_t oem;

    friend bool operator==(const CodePages&, const CodePages&) = default;
};

// Maps a POSIX locale name, language[_territory][.codeset][@modifier], to
// the code pages of a Windows whose system locale has the same language,
// territory and script. The codeset does not count: ru_RU.UTF-8 and
// ru_RU.KOI8-R both give 1251 and 866.
// - empty, "C" and "POSIX", with any codeset: 1252 and 437, Windows' own
//   default;
// - a language Windows keeps Unicode-only: 65001 for both;
// - a language Windows does not know: 1252 and 437.
CodePages code_pages_for_locale(std::string_view locale);

// A code page identifier as Windows' registry holds it: decimal digits, 1 to
// 65535, five digits at most. Returns false, leaving `code_page` as it was,
// for anything else.
bool parse_code_page(std::string_view digits, std::uint32_t& code_page);

}  // namespace codepages

#endif
