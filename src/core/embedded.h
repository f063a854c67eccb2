// Files compiled into the binary (see cmake/Embed.cmake).
#pragma once

#include <string_view>
#include <vector>

namespace quillmar::embedded {

struct File {
  std::string_view name;
  std::string_view contents;
};

// The navigation database migrations, sorted by file name.
const std::vector<File>& nav_migrations();

}  // namespace quillmar::embedded
