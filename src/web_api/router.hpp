// The router: exact (method, path) -> handler, plus the helpers every route
// uses to read its inputs and build its answer.
//
// A route file registers its handlers in its registration function,
// declared in the route file's own header (routes/routes.hpp). A handler is a coroutine that gets the request and its own copy of
// the server state and returns the complete response; its frame is named
// for the operation record it is registered with (operation.hpp):
//
//   router.add(Method::Put, "/connection/udp",
//       [](const Request& req, ServerState state) -> boost::asio::awaitable<Response> {
//         auto payload = read_query<UdpConnectionAddress>(req);
//         if (!payload) co_return std::move(payload).error();    // 400, plain text
//         HandlerFrame frame(kTarget, kConnectUdpOperation,
//                            {{"state", debug_text(state)}, {"payload", debug_text(*payload)}});
//         std::expected<void, ApiError> result = co_await do_connect(state, *payload, frame.span());
//         co_return frame.finish(result);                        // JSON null or error body
//       },
//       kConnectUdpOperation);
//
// Refusals of the HTTP layer (read_query / read_json failures) are answered
// before the handler opens its span and log nothing. An exception that escapes
// a handler is answered Unknown (500) and logged as an ERROR event by the
// dispatcher; handlers need not catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "logging/src/log.hpp"
#include "src/web_api/api_error.hpp"
#include "src/web_api/body.hpp"
#include "src/web_api/json_reader.hpp"
#include "src/web_api/operation.hpp"
#include "src/web_api/query.hpp"

namespace zederid_or::web_api {

struct ServerState;  // state.hpp

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

std::string_view to_string(Method method) noexcept;
Method parse_method(std::string_view text) noexcept;

// One request as the handler sees it. The body is complete (read to its end
// within the route's body limit) when the handler runs.
struct Request {
  Method method = Method::Get;
  std::string path;          // without the query string, not decoded
  std::string query;         // after '?', empty when absent
  std::string content_type;  // the Content-Type header, empty when absent
  std::string body;
  // The body passed the route's limit and was dropped (BodyPolicy::lenient).
  bool body_too_large = false;
  // Stop is requested once nobody can take the answer any more (the client
  // closed its connection or reset its stream). A handler that holds what
  // other requests wait for gives it up then; its route is registered with
  // HandlerWaits::Yes, for only those are sure to be told.
  std::stop_token client_gone;
};

// A complete answer. An empty `content_type` sends no Content-Type header;
// the HTTP server adds the content length. The body is `body`, or `file`
// when set: a large answer is sent from its file, never held whole.
struct Response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  std::optional<FileBody> file;

  std::uint64_t body_size() const noexcept { return file ? file->size() : body.size(); }
};

using Handler = std::function<boost::asio::awaitable<Response>(const Request&, ServerState)>;

// Whether a route's handler waits on something besides its request (the
// board): only then is its connection watched for the client's leaving
// while it runs, a cost the quick routes do not pay.
enum class HandlerWaits : bool { No, Yes };

class Router {
 public:
  // Registers `handler` for `method` on the exact `path`, its body held to
  // `body`. A GET route also answers HEAD (the server leaves the body out).
  // Registering the same (method, path) twice throws std::logic_error.
  void add(Method method, std::string path, Handler handler, BodyPolicy body = BodyPolicy::lenient(),
           HandlerWaits waits = HandlerWaits::No);
  // As above with BodyPolicy::limited(body_limit).
  void add(Method method, std::string path, Handler handler, std::size_t body_limit);
  // As above, and puts the route's operation into the API document
  // (operation.hpp, docs/openapi.hpp).
  void add(Method method, std::string path, Handler handler, openapi::Operation operation,
           BodyPolicy body = BodyPolicy::lenient(), HandlerWaits waits = HandlerWaits::No);

  // The described routes, in registration order.
  struct Described {
    Method method;
    std::string path;
    openapi::Operation operation;
  };
  const std::vector<Described>& described() const noexcept { return described_; }

  // What the router knows of a (method, path) before the body is read.
  struct Lookup {
    const Handler* handler = nullptr;  // null: 404 or 405
    bool path_known = false;           // false: 404; true without handler: 405
    BodyPolicy body = BodyPolicy::lenient();
    HandlerWaits waits = HandlerWaits::No;
    std::string allow;                 // the path's methods, for 405
  };
  Lookup lookup(Method method, std::string_view path) const;

  // Answers one request: 404/405 itself, else runs the handler with a copy
  // of `state`. Never throws: a handler's exception becomes Unknown (500)
  // with an ERROR event.
  boost::asio::awaitable<Response> dispatch(const Request& request, const ServerState& state) const;

  std::size_t size() const noexcept;  // number of (method, path) pairs

 private:
  struct Route {
    Handler handler;
    BodyPolicy body;
    HandlerWaits waits;
  };
  std::map<std::string, std::map<Method, Route>, std::less<>> routes_;
  std::vector<Described> described_;
};

// ---- answers ---------------------------------------------------------------

// 200 with `value` as compact JSON, content type "application/json".
// Invalid UTF-8 in strings is replaced, never thrown on.
Response json_response(const nlohmann::ordered_json& value, unsigned status = 200);
// 200 with the JSON text `null`.
Response json_null_response();
// 200 with an empty body and no content type.
Response empty_response();
// The kind's status with the JSON error body, content type "application/json".
Response error_response(ApiError error);
// A plain-text answer ("text/plain; charset=utf-8"), as the HTTP layer refuses.
Response text_response(unsigned status, std::string body);
// 200 with `body` sent from its file.
Response file_response(std::string content_type, FileBody body);

// ---- inputs ----------------------------------------------------------------

// Reads the query model T from the request's query string. Failure: the
// 400 plain-text answer "Failed to deserialize query string: ...".
// T must be a listed model (model.hpp) whose members a query can give.
Response query_refusal(std::string_view detail);
template <class T>
std::expected<T, Response> read_query(const Request& request) {
  auto parsed = QueryModel<T>::parse(request.query);
  if (!parsed) return std::unexpected(query_refusal(parsed.error()));
  return std::move(*parsed);
}

// Reads the JSON body model T. Failures: 415 without a JSON content type,
// 400 for malformed JSON, 422 for JSON of the wrong shape (texts as the
// HTTP layer answers them). T must be a listed model (model.hpp) of texts
// and lists of texts.
bool is_json_content_type(std::string_view content_type) noexcept;
Response json_content_type_refusal();
Response json_refusal(const JsonError& error);
// 413 "Failed to buffer the request body: length limit exceeded".
Response body_limit_refusal();
template <class T>
std::expected<T, Response> read_json(const Request& request) {
  if (!is_json_content_type(request.content_type)) return std::unexpected(json_content_type_refusal());
  if (request.body_too_large) return std::unexpected(body_limit_refusal());
  auto parsed = JsonModel<T>::parse(request.body);
  if (!parsed) return std::unexpected(json_refusal(parsed.error()));
  return std::move(*parsed);
}

// ---- handler frame ---------------------------------------------------------

// The INFO span a handler runs in, and the answer it gives. `finish` logs the
// ERROR event (field `error` = the kind's message, no message text) inside the
// span when the result is an ApiError.
class HandlerFrame {
 public:
  HandlerFrame(std::string_view target, std::string_view name,
               std::initializer_list<vlog::Field> fields = {});
  // The span named for the handler's operation (its operationId).
  HandlerFrame(std::string_view target, const openapi::Operation& operation,
               std::initializer_list<vlog::Field> fields = {})
      : HandlerFrame(target, operation.operation_id, fields) {}

  const vlog::Span& span() const noexcept { return span_; }
  std::string_view target() const noexcept { return target_; }

  // Logs `error` as the handler's ERROR event and returns its answer.
  Response fail(ApiError error) const;

  // Success without data: JSON null.
  Response finish(const std::expected<void, ApiError>& result) const;
  // Success with a model: to_json(value) (any type with an ADL to_json
  // returning ordered_json, or ordered_json itself).
  template <class T>
  Response finish(const std::expected<T, ApiError>& result) const {
    if (!result) return fail(result.error());
    if constexpr (std::is_same_v<T, Response>) {
      return *result;
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
      return json_response(*result);
    } else {
      return json_response(to_json(*result));
    }
  }

 private:
  std::string target_;
  vlog::Span span_;
};

}  // namespace zederid_or::web_api
