/*
 * Serves fixed answers as GET routes whose Response is built once at registration and shared by
 * every request, with embedded files answered through the same path after their content type is
 * picked from the name's extension.
 */
#include "src/web_api/docs/embedded_files.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {
namespace {

std::string_view content_type_for(std::string_view name) noexcept {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  // Checked in order, and the first suffix that matches wins: "swagger-ui.css" gives "text/css;
  // charset=utf-8", and a name such as "logo.svg" falls through to the octet-stream default.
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

// The answer lives in the coroutine's own frame, not in the closure.
boost::asio::awaitable<Response> answer_with(std::shared_ptr<const Response> response) { co_return *response; }

}  // namespace

// A linear search that returns the first file whose name matches exactly.
const EmbeddedFile& embedded_file(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& file : files) {
    if (file.name == name) return file;
  }
  throw std::logic_error("no embedded file " + std::string(name));
}

void add_constant_route(Router& router, std::string path, Response response) {
  // Only the shared pointer is captured, so each request copies the Response once, inside
  // answer_with's frame.
  auto shared = std::make_shared<const Response>(std::move(response));
  router.add(Method::Get, std::move(path), [shared](const Request&, ServerState) { return answer_with(shared); },
             BodyPolicy::discarded());
}

void add_file_route(Router& router, std::string path, const EmbeddedFile& file) {
  // The file's bytes are copied into the Response's string once here, not for each request.
  add_constant_route(router, std::move(path),
                     Response{200, std::string(content_type_for(file.name)), std::string(file.bytes), {}});
}

}  // namespace zederid_or::web_api
