// Splitting text without std::string_view::substr, which may throw and so
// would tie the program to the C++ runtime library for no use.
#ifndef CODEPAGES_TEXT_H
#define CODEPAGES_TEXT_H

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace codepages {

// The text before position `at`; all of it when `at` is past the end (npos).
inline std::string_view before(std::string_view text, std::size_t at)
{
    return {text.data(), std::min(at, text.size())};
}

// The text from position `at` on; none of it when `at` is past the end (npos).
inline std::string_view from(std::string_view text, std::size_t at)
{
    text.remove_prefix(std::min(at, text.size()));
    return text;
}

// The text without the characters of `blanks` at either end.
inline std::string_view trim(std::string_view text, std::string_view blanks = " \t")
{
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return before(from(text, first), text.find_last_not_of(blanks) + 1 - first);
}

// The first line of `text`, without its line end; `text` keeps the rest.
inline std::string_view take_line(std::string_view& text)
{
    const std::size_t end = text.find('\n');
    const std::string_view line = before(text, end);
    text = from(text, end == std::string_view::npos ? end : end + 1);
    return line;
}

}  // namespace codepages

#endif
