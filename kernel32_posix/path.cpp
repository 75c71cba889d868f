/*
 * Joins a folder and a name into one NUL-terminated path in a PATH_MAX buffer, adding a '/' only
 * where the folder lacks one.
 */
#include "path.h"

#include "text.h"

namespace codepages {

bool join_path(std::string_view folder, std::string_view name, char (&path)[PATH_MAX])
{
    char* end = path;
    const char* limit = path + sizeof path - 1;  // room for the final NUL
    if (!append(end, limit, folder) || (!folder.ends_with('/') && !append(end, limit, "/")) ||
        !append(end, limit, name)) {
        // On failure the buffer holds an empty string, not a partial prefix such as the folder
        // alone.
        path[0] = '\0';
        return false;
    }
    *end = '\0';
    return true;
}

}  // namespace codepages
