// Empty registrations for route files that are not part of the build yet.
// A route file defines the real (strong) function and replaces these.
#include "src/web_api/router.hpp"
#include "src/web_api/routes.hpp"

namespace zederid_or::web_api {

[[gnu::weak]] void register_config_routes(Router&) {}
[[gnu::weak]] void register_connection_routes(Router&) {}
[[gnu::weak]] void register_board_routes(Router&) {}
[[gnu::weak]] void register_acquisition_routes(Router&) {}

}  // namespace zederid_or::web_api
