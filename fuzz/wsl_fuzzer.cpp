// libFuzzer target: arbitrary bytes as what reg.exe printed, as wsl.conf,
// as an interop registration and as a kernel release.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wsl.h"

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "wsl_fuzzer: %s\n", what);
        std::abort();
    }
}

bool within(std::string_view part, std::string_view whole)
{
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Code pages are taken only when both values are there and in range, and
    // nothing is changed otherwise.
    codepages::CodePages pages{0, 0};
    if (codepages::host_code_pages_in(input, pages)) {
        check(pages.ansi >= 1 && pages.ansi <= 65535 && pages.oem >= 1 && pages.oem <= 65535, "a code page out of range");
        check(input.find("ACP") != std::string_view::npos && input.find("OEMCP") != std::string_view::npos,
              "code pages from a listing without ACP and OEMCP");
    } else {
        check(pages == codepages::CodePages{0, 0}, "code pages changed by a refused listing");
    }

    // The root is in the buffer, and comes from one line of the file.
    static char buffer[4096];
    const std::string_view root = codepages::automount_root_in(input, buffer);
    check(within(root, {buffer, sizeof buffer}), "automount_root_in points outside its buffer");
    check(root.find('\n') == std::string_view::npos, "a root spans lines");

    (void)codepages::registration_enabled(input);  // only that it ends
    (void)codepages::names_wsl_kernel(input);
    return 0;
}
