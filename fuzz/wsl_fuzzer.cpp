// libFuzzer target: arbitrary bytes as what reg.exe printed, as wsl.conf,
// as an interop registration, as a kernel release, as a boot id, as the
// file that keeps the answer for a boot, and as an interop socket's name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "interop.h"
#include "kept_answer.h"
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

    // A kept answer is taken only from one line of this boot, with code
    // pages in range; the boot id is the input's own, or one that it lacks.
    for (const std::string_view boot_id : {codepages::boot_id_in(input), std::string_view("0b6c4a8e")}) {
        codepages::CodePages kept{0, 0};
        if (codepages::kept_answer_in(input, boot_id, kept)) {
            check(!boot_id.empty() && input.starts_with(boot_id) && input.ends_with('\n') &&
                      input.find('\n') == input.size() - 1,
                  "a kept answer from other than one line of this boot");
            check(kept.ansi >= 1 && kept.ansi <= 65535 && kept.oem >= 1 && kept.oem <= 65535,
                  "a kept code page out of range");
            char line[codepages::kMaxKeptSize];
            check(codepages::kept_line(boot_id, kept, line) == input, "a kept answer that would not be written so");
        } else {
            check(kept == codepages::CodePages{0, 0}, "code pages changed by a refused kept file");
        }
    }
    const std::string_view boot_id = codepages::boot_id_in(input);
    check(boot_id.size() <= codepages::kMaxBootIdSize && within(boot_id, input), "a boot id out of bounds");

    const int pid = codepages::interop_socket_process(input);
    check(pid >= 0 && (pid == 0 || input.ends_with("_interop")), "a process from a name that is not a socket's");

    // Interop is off only where the input says "0" or "false" somewhere.
    if (!codepages::interop_enabled_in(input))
        check(input.find('0') != std::string_view::npos || input.find_first_of("fF") != std::string_view::npos,
              "interop off without a 0 or a false");
    (void)codepages::registration_enabled(input);  // only that it ends
    (void)codepages::names_wsl_kernel(input);
    return 0;
}
