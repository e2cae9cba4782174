/*
 * Maps exact (method, path) pairs to handlers, answers unknown paths with 404 and unregistered
 * methods with 405, and turns any exception escaping a handler into a logged Unknown (500) answer.
 * Routes are kept per path in a map ordered by method, so `lookup` finds the path first and then
 * the method; `dispatch` runs `lookup` and then awaits the handler. Registering with an operation
 * also appends it to `described_` in registration order. The free functions build the common
 * answers and the HTTP-layer refusals, and `HandlerFrame` logs an ApiError inside the handler's
 * span before turning it into its answer.
 */
#include "src/web_api/router.hpp"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "src/web_api/state.hpp"
#include "text/ascii.hpp"

namespace zederid_or::web_api {
namespace {

// Log target of the dispatcher's ERROR event for a failed handler.
constexpr std::string_view kTarget = "zederid_or::web_api";

}  // namespace

// `Other` falls out of the switch and gets "OTHER", the same text the function returns after the
// switch.
std::string_view to_string(Method method) noexcept {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Options: return "OPTIONS";
    case Method::Other: break;
  }
  return "OTHER";
}

// Matching is exact and case-sensitive over the seven named methods: "GET" gives Get, while "get"
// or "OTHER" give Other.
Method parse_method(std::string_view text) noexcept {
  for (Method m : {Method::Get, Method::Head, Method::Post, Method::Put, Method::Delete, Method::Patch,
                   Method::Options}) {
    if (to_string(m) == text) return m;
  }
  return Method::Other;
}

// Forwards to the main overload with waits left at HandlerWaits::No.
void Router::add(Method method, std::string path, Handler handler, std::size_t body_limit) {
  add(method, std::move(path), std::move(handler), BodyPolicy::limited(body_limit));
}

void Router::add(Method method, std::string path, Handler handler, BodyPolicy body, HandlerWaits waits) {
  // HEAD is never stored, because `lookup` serves it from the GET route; Other is refused here as
  // well.
  if (method == Method::Head || method == Method::Other) {
    throw std::logic_error("HEAD follows GET; register GET instead");
  }
  // The path's method map is created on first use; a duplicate only reaches the throw when the
  // entry already existed, so a refused duplicate leaves no new empty entry behind.
  auto& methods = routes_[path];
  // emplace keeps the existing route and reports false for a (method, path) pair seen before.
  if (!methods.emplace(method, Route{std::move(handler), body, waits}).second) {
    throw std::logic_error(fmt::format("route registered twice: {} {}", to_string(method), path));
  }
}

void Router::add(Method method, std::string path, Handler handler, openapi::Operation operation,
                 BodyPolicy body, HandlerWaits waits) {
  // `path` is copied into the first call because it is moved into `described_` afterwards.
  add(method, path, std::move(handler), body, waits);
  described_.push_back(Described{method, std::move(path), std::move(operation)});
}

Router::Lookup Router::lookup(Method method, std::string_view path) const {
  Lookup out;
  auto it = routes_.find(path);
  if (it == routes_.end()) return out;
  out.path_known = true;
  // HEAD is answered by the GET handler; the server leaves the body out.
  Method wanted = method == Method::Head ? Method::Get : method;
  if (auto route = it->second.find(wanted); route != it->second.end()) {
    out.handler = &route->second.handler;
    out.body = route->second.body;
    out.waits = route->second.waits;
    return out;
  }
  // The Allow list follows the enum order of the map's keys and adds HEAD after GET; a path with
  // GET and PUT gives "GET,HEAD,PUT".
  for (const auto& [m, route] : it->second) {
    if (!out.allow.empty()) out.allow += ",";
    out.allow += to_string(m);
    if (m == Method::Get) out.allow += ",HEAD";
  }
  return out;
}

std::size_t Router::size() const noexcept {
  std::size_t n = 0;
  for (const auto& [path, methods] : routes_) n += methods.size();
  return n;
}

boost::asio::awaitable<Response> Router::dispatch(const Request& request, const ServerState& state) const {
  Lookup found = lookup(request.method, request.path);
  // Unknown path: 404 with no body and no headers.
  if (!found.path_known) co_return Response{404, {}, {}, {}};
  if (!found.handler) co_return Response{405, {}, {}, {{"allow", found.allow}}};
  // Either catch clause fills `failure`; the event and the answer are then built once, after the
  // try.
  std::string failure;
  try {
    // Built outside the co_await: no temporaries live across the suspension.
    auto call = (*found.handler)(request, state);
    Response response = co_await std::move(call);
    co_return response;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Empty message; the kind's text and a detail naming the method, the path and the exception text
  // go in as fields.
  vlog::emit(vlog::Level::Error, kTarget, vlog::Span{}, "",
             {{"error", std::string(display_text(ApiError::Unknown))},
              {"detail", fmt::format("handler of {} {} failed: {}", to_string(request.method), request.path,
                                     failure)}});
  co_return error_response(ApiError::Unknown);
}

// ---- answers ----

Response json_response(const nlohmann::ordered_json& value, unsigned status) {
  // Compact dump (indent -1), non-ASCII left unescaped, invalid UTF-8 replaced rather than thrown
  // on.
  return Response{status, "application/json",
                  value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), {}};
}

Response json_null_response() { return Response{200, "application/json", "null", {}}; }

Response empty_response() { return Response{200, {}, {}, {}}; }

Response error_response(ApiError error) {
  return Response{status(error), "application/json", error_body(error), {}};
}

Response text_response(unsigned status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// The text body stays empty; `body_size` then reports the file's size.
Response file_response(std::string content_type, FileBody body) {
  return Response{200, std::move(content_type), {}, {}, std::move(body)};
}

// ---- inputs ----

Response query_refusal(std::string_view detail) {
  return text_response(400, fmt::format("Failed to deserialize query string: {}", detail));
}

bool is_json_content_type(std::string_view content_type) noexcept {
  // The essence is the part before any ';', trimmed and lowercased: "Application/Problem+JSON;
  // charset=utf-8" becomes "application/problem+json", which passes.
  std::string essence = vumi::text::ascii_lower(vumi::text::trim_blanks(content_type.substr(0, content_type.find(';'))));
  auto slash = essence.find('/');
  // Text without a slash, such as an empty header, is not JSON.
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(essence).substr(0, slash);
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  // "application/json-seq" fails: its subtype is neither "json" nor ends in "+json".
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

Response json_content_type_refusal() {
  return text_response(415, "Expected request with `Content-Type: application/json`");
}

Response body_limit_refusal() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

Response json_refusal(const JsonError& error) {
  // Malformed JSON is a 400; well-formed JSON of the wrong shape is a 422.
  if (error.kind == JsonError::Kind::Syntax) {
    return text_response(400, fmt::format("Failed to parse the request body as JSON: {}", error.message));
  }
  return text_response(422,
                       fmt::format("Failed to deserialize the JSON body into the target type: {}", error.message));
}

// ---- handler frame ----

HandlerFrame::HandlerFrame(std::string_view target, std::string_view name,
                           std::initializer_list<vlog::Field> fields)
    : target_(target), span_(vlog::Span{}, target, name, fields) {}

Response HandlerFrame::fail(ApiError error) const {
  // The event is emitted inside the handler's span, with the kind's display text as its only
  // field.
  vlog::emit(vlog::Level::Error, target_, span_, "", {{"error", std::string(display_text(error))}});
  return error_response(error);
}

Response HandlerFrame::finish(const std::expected<void, ApiError>& result) const {
  if (!result) return fail(result.error());
  return json_null_response();
}

}  // namespace zederid_or::web_api
