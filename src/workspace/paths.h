// Lexical path helpers of file search: none touches the filesystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::workspace {

// Runs of "/" become one, "." elements vanish, an element followed by ".."
// vanishes with it, ".." under the root vanishes, no trailing "/" except the
// root itself, "." for an empty result.
std::string CleanPath(std::string_view p);
// Whether CleanPath leaves p as it is (empty is not clean: it cleans to ".").
bool IsCleanPath(std::string_view p);
// The cleaned join of a and b (an empty side is left out).
std::string JoinPath(std::string_view a, std::string_view b);
// The relative path from base to target, computed on the cleaned forms;
// none when one is absolute and the other not, or when base has ".."
// elements the target cannot match.
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// The text after the last "/" once trailing "/" are removed ("/" for the root).
std::string LastElement(std::string_view p);
// The text before the last "/" once trailing "/" are removed, cleaned: "."
// when nothing is left, "/" for a path directly under the root.
std::string ParentPart(std::string_view p);

// base contains target: the relative path is ".", or neither "..", nor
// beginning with "../" or "/".
bool PathContains(std::string_view base, std::string_view target);
// "C:/x", "C:\x" (any ASCII drive letter), "\\x" or "//x".
bool IsWindowsAbsolute(std::string_view s);
// The position of the first "/" or backslash; -1 when there is neither.
long FirstPathSeparatorIndex(std::string_view s);
// Trailing "/" and backslashes removed while more than one character remains.
std::string StripTrailingPathSeparators(std::string_view p);
// Trailing "/" and backslashes removed while two or more characters remain,
// stopping at a three-character drive root.
std::string StripDisplayPathTrailingSeparators(std::string_view p);
// The cleaned parent part of a display path without trailing separators.
std::string DisplayDirectoryPath(std::string_view displayPath);

}  // namespace quillmar::workspace
