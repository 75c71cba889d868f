#include "locale_file.h"

#include "text.h"

namespace codepages {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Parses one line of the form `[export] NAME=value`, where the value may be
// quoted with ' or " and a # comment may follow it. Returns false for blank
// lines, comments and anything else that is not such an assignment; where
// the line has an equals sign, `name` is what stands before it, and `value`
// all that follows.
bool parse_assignment(std::string_view line, std::string_view& name, std::string_view& value)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#')
        return false;

    constexpr std::string_view kExport = "export";
    if (line.size() > kExport.size() && before(line, kExport.size()) == kExport && is_blank(line[kExport.size()]))
        line = trim(from(line, kExport.size()));

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    name = trim(before(line, equals));
    std::string_view rest = trim(from(line, equals + 1));
    value = rest;

    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
        const std::size_t close = rest.find(rest.front(), 1);
        if (close == std::string_view::npos)
            return false;
        value = before(from(rest, 1), close - 1);
        rest = from(rest, close + 1);
    } else {
        const std::size_t end = rest.find_first_of(" \t");
        value = before(rest, end);
        rest = from(rest, end);
    }
    // After the value only a comment may follow; `NAME=value command` is a
    // command run with NAME set, not a setting.
    rest = trim(rest);
    return rest.empty() || rest.front() == '#';
}

// The value of `${NAME:-word}` where the assignments so far are `locale`:
// NAME's value unless it is empty, else `word`. Anything else that a shell
// would have to work out, another expansion, a command substitution or an
// escape, gives no usable value: empty.
std::string_view expand(std::string_view value, const LocaleAssignments& locale)
{
    if (value.find_first_of("$`\\") == std::string_view::npos)
        return value;
    constexpr std::string_view kOpen = "${", kDefault = ":-";
    const std::size_t dash = value.find(kDefault);
    if (before(value, kOpen.size()) != kOpen || !value.ends_with('}') || dash == std::string_view::npos)
        return {};
    const std::string_view name = before(from(value, kOpen.size()), dash - kOpen.size());
    const std::string_view word = before(from(value, dash + kDefault.size()), value.size() - dash - kDefault.size() - 1);
    if (word.find_first_of("${}`\\") != std::string_view::npos)
        return {};
    constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    if (name.empty() || name.find_first_not_of(kNameCharacters) != std::string_view::npos ||
        (name.front() >= '0' && name.front() <= '9'))
        return {};
    // A variable other than the three is taken to be unset, as it is before
    // the profile runs.
    const std::string_view* current = locale.variable(name);
    return current != nullptr && !current->empty() ? *current : word;
}

// Applies each assignment of `file_text` to `locale`, in order; with
// `expand_defaults`, values of the form ${NAME:-word} are worked out.
void apply(std::string_view file_text, LocaleAssignments& locale, bool expand_defaults)
{
    while (!file_text.empty()) {
        const std::string_view line = take_line(file_text);

        std::string_view name, value;
        const bool assignment = parse_assignment(line, name, value);
        std::string_view* variable = locale.variable(name);
        if (variable == nullptr)
            continue;
        if (assignment)
            *variable = expand_defaults ? expand(value, locale) : value;
        else if (expand_defaults && value.find_first_of("$`") != std::string_view::npos)
            *variable = {};  // such as LANG=$(cat file): set, to what the shell alone knows
    }
}

}  // namespace

std::string_view* LocaleAssignments::variable(std::string_view name)
{
    return name == "LC_ALL" ? &lc_all : name == "LC_CTYPE" ? &lc_ctype : name == "LANG" ? &lang : nullptr;
}

const std::string_view* LocaleAssignments::variable(std::string_view name) const
{
    return const_cast<LocaleAssignments*>(this)->variable(name);
}

std::string_view LocaleAssignments::locale() const
{
    return !lc_all.empty() ? lc_all : !lc_ctype.empty() ? lc_ctype : lang;
}

std::string_view system_locale_in(std::string_view file_text)
{
    LocaleAssignments locale;
    apply(file_text, locale, false);
    return locale.locale();
}

void source_profile(std::string_view file_text, LocaleAssignments& locale) { apply(file_text, locale, true); }

}  // namespace codepages
