#include "path.h"

namespace codepages {

namespace {

// Appends `text` at `end`, short of `limit`.
bool append(char*& end, const char* limit, std::string_view text)
{
    for (char c : text) {
        if (c == '\0' || end == limit)
            return false;
        *end++ = c;
    }
    return true;
}

}  // namespace

bool join_path(std::string_view folder, std::string_view name, char (&path)[PATH_MAX])
{
    char* end = path;
    const char* limit = path + sizeof path - 1;  // room for the final NUL
    if (!append(end, limit, folder) || (!folder.ends_with('/') && !append(end, limit, "/")) ||
        !append(end, limit, name)) {
        path[0] = '\0';
        return false;
    }
    *end = '\0';
    return true;
}

}  // namespace codepages
