// The host's code pages in WSL, kept for the rest of a boot. Windows sets
// its code pages when it starts, and a restart of Windows restarts WSL with
// a new boot id: what its reg.exe answered once holds until then. One file
// per user, "codepages-UID" in the temporary folder, holds one line:
// "BOOT_ID ANSI-OEM".
#ifndef CODEPAGES_KEPT_ANSWER_H
#define CODEPAGES_KEPT_ANSWER_H

#include <climits>
#include <cstddef>
#include <ctime>
#include <string_view>
#include <sys/stat.h>

#include "code_pages.h"

namespace codepages {

// A boot id is a UUID, 36 characters; anything longer is not one.
inline constexpr std::size_t kMaxBootIdSize = 64;
// The longest line kept: a boot id, a blank, two 32-bit numbers with a
// hyphen between them, and the line end.
inline constexpr std::size_t kMaxKeptSize = kMaxBootIdSize + 1 + 10 + 1 + 10 + 1;

// The boot id in what the kernel's boot_id file holds: one line of
// hexadecimal digits and hyphens, kMaxBootIdSize at most. Empty when the
// text is not that.
std::string_view boot_id_in(std::string_view text);

// The line that keeps `pages` for the boot `boot_id`, in `buffer`.
std::string_view kept_line(std::string_view boot_id, const CodePages& pages, char (&buffer)[kMaxKeptSize]);

// Takes the code pages from the text of a kept file: exactly one line,
// "BOOT_ID ANSI-OEM" and its line end, with this boot's id and code pages
// from 1 to 65535. Returns false, leaving `pages` as it was, for anything
// else.
bool kept_answer_in(std::string_view text, std::string_view boot_id, CodePages& pages);

// Whether a kept file of this status may be believed by `user`: a regular
// file of the user's own that gives no permission to group or others. What
// anyone else could have written decides no answer.
bool trusted_kept_file(const struct stat& status, uid_t user);

// Whether a kept file last written at `written` was written in the boot
// that began at `boot_began`, both in seconds of the real-time clock. The
// boot id alone may not tell: WSL 1 may keep one across a restart of
// Windows, and its /tmp is never emptied. The boot's start is known to a
// second or so, and moves when the clock is set, as after a hibernation: a
// file written up to kBootLeewaySeconds before it counts, and one that
// seems older is asked for again, once.
inline constexpr long kBootLeewaySeconds = 5;
bool written_in_boot(time_t written, time_t boot_began);

// The kept file of this process's effective user in `folder`.
bool kept_answer_path(std::string_view folder, char (&path)[PATH_MAX]);

// Takes the code pages kept at `path` for the boot `boot_id`, when the file
// is trusted, was written in this boot, and is small and well-formed. A
// link there is not followed.
bool read_kept_answer(const char* path, std::string_view boot_id, CodePages& pages);

// Keeps `pages` at `path` for the boot `boot_id`: written whole under a
// fresh name beside it, then renamed over it, so that a reader sees the old
// file or the new one. Returns false, leaving nothing behind, when the
// folder cannot be written or what stands at `path` cannot be replaced.
bool keep_answer(const char* path, std::string_view boot_id, const CodePages& pages);

}  // namespace codepages

#endif
