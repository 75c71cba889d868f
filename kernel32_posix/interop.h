// The interop socket through which a Windows program started in WSL reaches
// Windows. WSL names one in WSL_INTEROP for the sessions that wsl.exe
// starts, as /run/WSL/PID_interop, PID being the process that serves it.
// Sessions that it did not start (services, cron, ssh), sudo, which drops
// the variable, and a tmux that outlived its terminal have none that works;
// any of WSL's own sockets there whose process still runs serves them as
// well. WSL's own are root's: the folder is open to all, without the sticky
// bit, so anyone may make a socket there, with any process's ID as its
// name, and whoever serves it would choose what reg.exe answers.
#ifndef CODEPAGES_INTEROP_H
#define CODEPAGES_INTEROP_H

#include <climits>
#include <string_view>
#include <sys/types.h>

namespace codepages {

// The process that serves an interop socket of this name, "PID_interop";
// 0 for any other name.
int interop_socket_process(std::string_view name);

// Whether `path` is an interop socket whose process still runs.
bool live_interop_socket(const char* path);

// The newest live interop socket in `folder` that is root's or `user`'s,
// into `path`. Only sockets of the folder itself count: a link there is not
// followed. False when there is none.
bool newest_interop_socket(std::string_view folder, uid_t user, char (&path)[PATH_MAX]);

}  // namespace codepages

#endif
