#include "src/actions/request.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "lib/log/log.hpp"

namespace portwick::actions {

namespace {

constexpr std::string_view kTarget = "portwick::actions";
constexpr std::string_view kBearerPrefix = "Bearer ";

bool is_visible_ascii_or_tab(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

}  // namespace

std::string PayloadError::text() const {
  if (const auto* text = std::get_if<std::string>(&cause_)) {
    return *text;
  }
  if (const auto* download = std::get_if<file::DownloadError>(&cause_)) {
    return download->text();
  }
  return std::get<file::UploadError>(cause_).text();
}

std::optional<std::string> bearer_token(std::string_view authorization) {
  if (!std::all_of(authorization.begin(), authorization.end(), is_visible_ascii_or_tab)) {
    return std::nullopt;
  }
  if (!authorization.starts_with(kBearerPrefix)) {
    return std::nullopt;
  }
  return std::string(authorization.substr(kBearerPrefix.size()));
}

boost::asio::awaitable<web::Response> request(std::shared_ptr<model::AppState> state,
                                              const web::http::fields& headers, model::RequestBody body) {
  const auto header = headers.find(web::http::field::authorization);
  std::optional<std::string> token;
  if (header != headers.end()) {
    token = bearer_token(header->value());
  }
  if (!token) {
    co_return model::reply(401, model::Response::error("Missing or invalid authorization header"));
  }
  auto outcome = co_await process_payload(std::move(state), std::move(body), std::move(*token));
  if (!outcome) {
    co_return model::reply(417, model::Response::error(outcome.error().text()));
  }
  co_return model::reply(200, model::Response::success());
}

boost::asio::awaitable<boost::system::result<void, PayloadError>> process_payload(
    std::shared_ptr<model::AppState> state, model::RequestBody body, std::string token) {
  using logging::Field;
  TLOG_INFO(
      kTarget, "Recieved request to process_payload",
      {Field::display("payload.url", file::loggable_url(body.url)), Field::display("payload.id", body.id),
       Field::number("payload.action", static_cast<std::int64_t>(body.action)),
       Field::display("payload.path", body.path)});

  switch (body.action) {
    case 1: {
      auto done = co_await file::download(std::move(state), std::move(body.id), std::move(body.url),
                                          std::move(body.path), std::move(token));
      if (!done) {
        co_return PayloadError(std::move(done).error());
      }
      co_return boost::system::result<void, PayloadError>();
    }
    case 2: {
      auto done = co_await file::upload(std::move(state), std::move(body.id), std::move(body.path),
                                        std::move(body.url), std::move(body.body));
      if (!done) {
        co_return PayloadError(std::move(done).error());
      }
      co_return boost::system::result<void, PayloadError>();
    }
    default:
      co_return PayloadError("Error during payload parsing, unknown action " +
                             std::to_string(static_cast<int>(body.action)));
  }
}

}  // namespace portwick::actions
