// Files built into the module, the pages and the Swagger UI assets, and the
// one way they are answered. The build writes their bytes into a generated
// source (embed_files.py); nothing is read from disk at run time.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zederid_or::web_api {

class Router;
struct Response;  // router.hpp

struct EmbeddedFile {
  std::string_view name;   // the name it is served under
  std::string_view bytes;
};

// "debug_panel.html", "boards.html" and "pages.css", the stylesheet of both.
std::span<const EmbeddedFile> page_files();
// The Swagger UI start page "index.html", its start-up script and the
// package's assets it loads.
std::span<const EmbeddedFile> swagger_ui_files();

// The file `name` of `files`. Throws std::logic_error when the build did not
// embed it, so a lost file fails the server's start (route registration).
const EmbeddedFile& embedded_file(std::span<const EmbeddedFile> files, std::string_view name);

// Registers GET (and so HEAD) `path` answering `response`, built once here
// and copied into each answer; a request body is discarded. No route added
// here is in the API document.
void add_constant_route(Router& router, std::string path, Response response);
// As above with the file's answer: 200, the content type its extension names
// (the text types with "; charset=utf-8"; application/octet-stream for an
// unknown one), its bytes and no further header, none for caching either.
void add_file_route(Router& router, std::string path, const EmbeddedFile& file);

}  // namespace zederid_or::web_api
