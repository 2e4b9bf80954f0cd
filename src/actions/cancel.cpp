#include "src/actions/cancel.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "lib/log/log.hpp"
#include "src/actions/request.hpp"

namespace portwick::actions {

namespace {

constexpr std::string_view kTarget = "portwick::actions";

}  // namespace

web::Response cancel(std::shared_ptr<model::AppState> state, const web::http::fields& headers,
                     const model::ProgressRequestBody& body) {
  if (!request_bearer_token(headers)) {
    return model::reply(401, model::Response::error("Missing or invalid authorization header"));
  }
  const std::size_t count = state->cancels.cancel(body.id);
  using logging::Field;
  TLOG_INFO(kTarget, "Cancel request",
            {Field::display("cancel.id", body.id),
             Field::number("cancel.count", static_cast<std::int64_t>(count))});
  return model::reply(200, model::CancelResponse{count});
}

}  // namespace portwick::actions
