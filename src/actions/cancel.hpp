// The handler of POST "/cancel": stops every running transfer with a given identifier, however it was
// started.
#pragma once

#include <memory>

#include "lib/web/message.hpp"
#include "src/model/app_state.hpp"
#include "src/model/wire.hpp"

namespace portwick::actions {

// Takes the first "authorization" header of `headers` as "/request" does: none, or not accepted by
// bearer_token, gives 401 {"error":"Missing or invalid authorization header"} and stops nothing. Otherwise
// every transfer running (or waiting for a turn) under `body.id` is cancelled: a one-call caller gets 417
// {"error":"Transfer cancelled"}, an asynchronous transfer records that text as its outcome; a download
// removes its temporary file and leaves its destination as it was. Answers 200 {"cancelled": how many were
// stopped} at once, without waiting for them to end, and logs INFO "Cancel request" (target
// "portwick::actions") with cancel.id and cancel.count.
web::Response cancel(std::shared_ptr<model::AppState> state, const web::http::fields& headers,
                     const model::ProgressRequestBody& body);

}  // namespace portwick::actions
