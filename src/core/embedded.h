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

// Assets of the central handler's pages (the API reference page).
const std::vector<File>& handler_assets();

// The phone's web client bundle, by path relative to its folder
// ("index.html.gz", "assets/app.js.gz").
const std::vector<File>& webui_dist();

// The contents of the named file in files; empty when absent.
std::string_view Find(const std::vector<File>& files, std::string_view name);

}  // namespace quillmar::embedded
