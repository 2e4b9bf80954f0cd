// The handler of GET "/echo": which version of the service runs here.
#pragma once

#include <memory>

#include "lib/web/message.hpp"
#include "src/model/app_state.hpp"

namespace portwick::actions {

// 200 with {"version":"2.2.0"} (the built-in version) as JSON. The state is taken but not read; nothing is
// logged and nothing fails.
web::Response echo(std::shared_ptr<const model::AppState> state);

}  // namespace portwick::actions
