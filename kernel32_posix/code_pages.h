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
// the code pages Windows reports when that locale is its system locale:
// - empty, "C" and "POSIX": 1252 and 437, Windows' own default;
// - a UTF-8 codeset in any spelling: 65001 for both, as Windows reports with
//   its system-wide UTF-8 option turned on;
// - a language Windows keeps Unicode-only: 65001 for both;
// - a language Windows does not know: 1252 and 437.
// Any other codeset does not change the answer.
CodePages code_pages_for_locale(std::string_view locale);

}  // namespace codepages

#endif
