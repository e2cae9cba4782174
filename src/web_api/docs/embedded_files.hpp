// Files built into the module: the two pages and the Swagger UI assets.
// The build writes their bytes into a generated source (embed_files.py);
// nothing is read from disk at run time.
#pragma once

#include <span>
#include <string_view>

namespace zederid_or::web_api {

struct EmbeddedFile {
  std::string_view name;   // the name it is served under
  std::string_view bytes;
};

// "debug_panel.html" and "boards.html".
std::span<const EmbeddedFile> page_files();
// The Swagger UI start page "index.html", its start-up script and the
// package's assets it loads.
std::span<const EmbeddedFile> swagger_ui_files();

// The file's bytes, or nullptr when `files` has no such name.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view name) noexcept;

// Content type by file extension; "application/octet-stream" for others.
std::string_view content_type_for(std::string_view name) noexcept;

}  // namespace zederid_or::web_api
