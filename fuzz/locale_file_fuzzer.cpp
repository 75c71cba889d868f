// libFuzzer target: arbitrary bytes as a locale file, through the reader,
// the parsers, of locale files and of profile files, and the mapping from
// locale names to code pages.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "code_pages.h"
#include "locale_file.h"
#include "small_file.h"

namespace {

using codepages::CodePages;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "locale_file_fuzzer: %s\n", what);
        std::abort();
    }
}

// Both identifiers come from the table: never 0, never anything odd.
void check_code_pages(CodePages pages)
{
    check(pages.ansi != 0 && pages.oem != 0, "a code page of 0");
    check(pages.ansi == 65001 ? pages.oem == 65001 : pages.ansi < 1300, "an unknown code page");
}

// The input lives in a memory file, so that the reader sees a regular file
// of exactly its size, with no disk in the way.
int memory_file()
{
    static const int fd = memfd_create("locale", MFD_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The reader takes files up to the limit whole and refuses larger ones.
    const int fd = memory_file();
    check(fd >= 0 && ftruncate(fd, 0) == 0, "memory file");
    check(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "memory file write");
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    static codepages::SmallFile file;
    const bool read = codepages::read_small_file(path, file);
    check(read == (size <= codepages::kMaxSmallFileSize), "read_small_file refused a small file or took a big one");
    check(!read || file.text() == input, "read_small_file changed the text");

    // The locale found is a piece of the file, never text from elsewhere.
    const std::string_view locale = codepages::system_locale_in(input);
    check(locale.empty() || (locale.data() >= input.data() && locale.data() + locale.size() <= input.data() + input.size()),
          "system_locale_in points outside the file");
    check(locale.find('\n') == std::string_view::npos, "a locale spans lines");

    // As a profile file, sourced twice in turn, the locale is a piece of the
    // file too: a default's word is.
    codepages::LocaleAssignments profile;
    codepages::source_profile(input, profile);
    codepages::source_profile(input, profile);
    const std::string_view sourced = profile.locale();
    check(sourced.empty() || (sourced.data() >= input.data() && sourced.data() + sourced.size() <= input.data() + input.size()),
          "source_profile points outside the file");
    check(sourced.find_first_of("\n$`") == std::string_view::npos, "source_profile kept a line end or an expansion");

    check_code_pages(codepages::code_pages_for_locale(locale));
    check_code_pages(codepages::code_pages_for_locale(input));
    return 0;
}
