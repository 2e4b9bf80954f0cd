#include "src/actions/progress.hpp"

#include <string>

#include "lib/log/log.hpp"

namespace portwick::actions {

namespace {

constexpr std::string_view target = "portwick::actions";

model::Response progress_form(const model::FileProgress& entry) {
  using model::ProgressResponseStatus;
  if (entry.total && *entry.total == entry.bytes) {
    return model::Response::progress(entry.total, entry.bytes, ProgressResponseStatus::Complete);
  }
  if (entry.bytes == 0) {
    return model::Response::progress(entry.total, 0, ProgressResponseStatus::Queued);
  }
  return model::Response::progress(entry.total, entry.bytes, ProgressResponseStatus::Active);
}

}  // namespace

web::Response check_progress(std::shared_ptr<const model::AppState> state,
                             const model::ProgressRequestBody& body) {
  static const model::Response unknown =
      model::Response::progress(std::nullopt, std::nullopt, model::ProgressResponseStatus::Unknown);

  auto found = state->get_progress(body.id);
  if (!found) {
    TLOG_ERROR(target, "Failed to get progress: " + body.id + ", " + found.error().text);
    return model::reply(200, unknown);
  }
  if (!*found) {
    TLOG_ERROR(target, "Progress state for: " + body.id + " could not be found.");
    return model::reply(200, unknown);
  }
  return model::reply(200, progress_form(**found));
}

}  // namespace portwick::actions
