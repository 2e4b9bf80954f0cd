// The service's routes over one shared state: GET "/echo", POST "/request", POST "/progress" and
// POST "/cancel".
#pragma once

#include <memory>

#include "lib/web/router.hpp"
#include "src/model/app_state.hpp"

namespace portwick::server {

// A router holding the four routes, in the order "/echo", "/request", "/progress", "/cancel". The router
// keeps one handle on `state` and every call gets a clone of it. The body-taking routes read their body with
// the JSON extractor before the handler runs and answer its refusal (415, 400, 422, plain text) without
// calling the handler. POST "/request" and POST "/cancel" have a guard: a request carrying an "origin" header
// whose value is not one of the allowed origins, byte for byte, is refused on its head with 403
// {"error":"Origin not allowed"}.
web::Router make_router(std::shared_ptr<model::AppState> state);

}  // namespace portwick::server
