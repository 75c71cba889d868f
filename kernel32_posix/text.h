// Splitting text without std::string_view::substr, which may throw and so
// would tie the program to the C++ runtime library for no use; and joining
// it into buffers of a fixed size.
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

// Appends `text` at `end`, short of `limit`, and moves `end` past it.
// Returns false when it does not fit, or when it holds a NUL byte, which
// would cut a path or a line short; what went before it stays.
inline bool append(char*& end, const char* limit, std::string_view text)
{
    for (char c : text) {
        if (c == '\0' || end == limit)
            return false;
        *end++ = c;
    }
    return true;
}

// Appends the decimal digits of `number` as append() appends text.
inline bool append(char*& end, const char* limit, unsigned long number)
{
    char digits[20];  // 2^64 has 20
    std::size_t first = sizeof digits;
    do {
        digits[--first] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    return append(end, limit, {digits + first, sizeof digits - first});
}

}  // namespace codepages

#endif
