// Paths made of a folder and a name within it.
#ifndef CODEPAGES_PATH_H
#define CODEPAGES_PATH_H

#include <climits>
#include <string_view>

namespace codepages {

// Joins `folder` and `name` into `path` with one '/' between them, whether
// or not `folder` ends in one, as a build setting may or may not. Returns
// false when the result, with its final NUL, does not fit or when either
// part holds a NUL byte, which would cut the path short.
bool join_path(std::string_view folder, std::string_view name, char (&path)[PATH_MAX]);

}  // namespace codepages

#endif
