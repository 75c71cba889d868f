// The system-wide locale setting in a shell-style assignment file
// such as /etc/locale.conf or /etc/default/locale.
#ifndef CODEPAGES_LOCALE_FILE_H
#define CODEPAGES_LOCALE_FILE_H

#include <cstddef>
#include <string_view>

namespace codepages {

// The locale that a locale file sets for character handling: its LC_ALL,
// else LC_CTYPE, else LANG, counting only the last assignment of each and
// skipping empty values. Empty when the file sets none of them.
std::string_view system_locale_in(std::string_view file_text);

// The locale variables that a run of assignments leaves set, each empty
// while unset.
struct LocaleAssignments {
    std::string_view lc_all, lc_ctype, lang;

    // The variable of that name, or none for a name other than LC_ALL,
    // LC_CTYPE and LANG.
    std::string_view* variable(std::string_view name);
    const std::string_view* variable(std::string_view name) const;

    // The locale for character handling: LC_ALL, else LC_CTYPE, else LANG,
    // skipping empty ones. Empty when none is set.
    std::string_view locale() const;
};

// Applies a shell file of the system-wide profile, such as Alpine's
// /etc/profile.d/20locale.sh, to `locale`, as sourcing it after the files
// before it would: its assignments, with or without `export`, in order,
// the later winning. A value of the form ${NAME:-word} is NAME's value so far
// unless that is empty, else `word`, the system's default; a value that
// needs any other work of the shell, such as $(...), is not usable and
// leaves the variable unset.
void source_profile(std::string_view file_text, LocaleAssignments& locale);

}  // namespace codepages

#endif
