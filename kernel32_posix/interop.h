// The interop socket through which a Windows program started in WSL reaches
// Windows. WSL names one in WSL_INTEROP for the sessions that wsl.exe
// starts, as /run/WSL/PID_interop, PID being the process that serves it.
// Sessions that it did not start (services, cron, ssh), sudo, which drops
// the variable, and a tmux that outlived its terminal have none that works;
// any socket there whose process still runs serves them as well.
#ifndef CODEPAGES_INTEROP_H
#define CODEPAGES_INTEROP_H

#include <climits>
#include <string_view>

namespace codepages {

// The process that serves an interop socket of this name, "PID_interop";
// 0 for any other name.
int interop_socket_process(std::string_view name);

// Whether `path` is an interop socket whose process still runs.
bool live_interop_socket(const char* path);

// The newest live interop socket in `folder`, into `path`. Only sockets of
// the folder itself count: a link there is not followed. False when there
// is none.
bool newest_interop_socket(std::string_view folder, char (&path)[PATH_MAX]);

}  // namespace codepages

#endif
