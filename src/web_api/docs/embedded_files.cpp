#include "src/web_api/docs/embedded_files.hpp"

namespace zederid_or::web_api {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view name) noexcept {
  for (const auto& file : files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view name) noexcept {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".json", "application/json"},
  };
  for (const auto& type : types) {
    if (name.ends_with(type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

}  // namespace zederid_or::web_api
