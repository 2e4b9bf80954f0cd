// The handler of POST "/progress": how far the transfer with a given identifier has come, from its entry in
// the progress registry.
#pragma once

#include <memory>

#include "lib/web/message.hpp"
#include "src/model/app_state.hpp"
#include "src/model/wire.hpp"

namespace portwick::actions {

// Always 200 with the progress form of model::Response, derived from the entry of `body.id` (the first row
// that matches): a total equal to the bytes → "Complete"; no byte yet → "Queued"; otherwise "Active". An
// identifier without an entry, or a registry that fails, gives {"total":null,"downloaded":null,"status":
// "Unknown"} and an ERROR event (target "portwick::actions") telling which. Reads the registry once, never
// waits for anything else.
web::Response check_progress(std::shared_ptr<const model::AppState> state,
                             const model::ProgressRequestBody& body);

}  // namespace portwick::actions
