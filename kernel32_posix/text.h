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

}  // namespace codepages

#endif
