#include "src/actions/progress.hpp"

#include <string>
#include <utility>

#include "lib/log/log.hpp"

namespace portwick::actions {

namespace {

constexpr std::string_view target = "portwick::actions";

model::Response progress_form(const model::FileProgress& entry) {
  using model::ProgressResponseStatus;
  // Tested before the zero-byte case, so a total of 0 with 0 bytes is Complete, not Queued. With a
  // total of 100, 0 bytes is Queued and 40 is Active; without a total the result is never
  // Complete.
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

  auto found = state->registry.look(body.id);
  if (!found) {
    TLOG_ERROR(target, "Failed to get progress: " + logging::cut(body.id) + ", " + found.error().text);
    return model::reply(200, unknown);
  }
  if (!*found) {
    TLOG_ERROR(target, "Progress state for: " + logging::cut(body.id) + " could not be found.");
    return model::reply(200, unknown);
  }
  const model::Snapshot& snapshot = **found;
  if (snapshot.outcome.phase == model::Phase::none) {
    // Started the one-call way: the three members only.
    return model::reply(200, progress_form(*snapshot.progress));
  }
  model::Response reply = snapshot.progress ? progress_form(*snapshot.progress) : unknown;
  auto& form = std::get<model::Response::Progress>(reply.form);
  model::Response::Ending ending;
  ending.ended =
      snapshot.outcome.phase == model::Phase::succeeded || snapshot.outcome.phase == model::Phase::failed;
  if (snapshot.outcome.phase == model::Phase::failed) {
    ending.error = snapshot.outcome.error;
  }
  form.ending = std::move(ending);
  return model::reply(200, reply);
}

}  // namespace portwick::actions
