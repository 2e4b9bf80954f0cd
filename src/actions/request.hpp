// The handler of POST "/request": checks the caller's bearer credential, then runs the transfer a
// RequestBody asks for (1 download, 2 upload) inside the call and answers with its outcome once it ended:
// the reply waits for the last byte. A call that states "Prefer: respond-async" (RFC 7240) instead starts
// the transfer on its own and answers 202 at once; the page then follows it, outcome included, through
// "/progress". Either way the transfer can be stopped by POST "/cancel" (see cancel.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "lib/web/message.hpp"
#include "src/file/download.hpp"
#include "src/file/upload.hpp"
#include "src/model/app_state.hpp"
#include "src/model/wire.hpp"

namespace portwick::actions {

// The bearer token of an "authorization" header value: the bytes after "Bearer " (capital B, one space),
// unchanged, possibly empty or starting with a space. None when the value holds a byte other than tab and
// 0x20..0x7E, or does not start with exactly those 7 bytes.
std::optional<std::string> bearer_token(std::string_view authorization);
// The bearer token of the first "authorization" header of `headers`; none when there is no such header or
// bearer_token does not accept it.
std::optional<std::string> request_bearer_token(const web::http::fields& headers);

// The handler, called once the JSON extractor has read `body`. Takes the first "authorization" header of
// `headers`:
//   - none, or not accepted by `bearer_token`: 401 {"error":"Missing or invalid authorization header"};
//     nothing is logged, nothing runs, the registry is untouched;
//   - otherwise the result of process_payload: 200 {"body":"","success":true}, or 417 {"error": its text}
//     (a transfer stopped through "/cancel" fails with `cancelled_text`);
//   - with "Prefer: respond-async" and an action of 1 or 2: the transfer starts apart from this call
//     (see start_async) and the reply is 202 {"id": the identifier} with "preference-applied:
//     respond-async". Another action is answered at once as without the preference, and so is a
//     transfer that the line of asynchronous ones has no room for (logged INFO "Asynchronous transfers
//     hold their whole budget: served in the call" with payload.id).
// The transfer of a call without the preference runs inside this coroutine. Cancellation (the client went
// away) reaches the transfer at the wait it is in; the transfer releases what it holds and this coroutine
// ends with operation_aborted, and no reply is due.
boost::asio::awaitable<web::Response> request(std::shared_ptr<model::AppState> state,
                                              const web::http::fields& headers, model::RequestBody body);

// The same for the route, which hands over the whole request: only its headers are read.
inline boost::asio::awaitable<web::Response> request(std::shared_ptr<model::AppState> state,
                                                     const web::Request& request, model::RequestBody body) {
  return actions::request(std::move(state), request.headers, std::move(body));
}

// The failure text of a transfer stopped through "/cancel".
inline constexpr std::string_view cancelled_text = "Transfer cancelled";

// Starts `transfer` (made by AppState::start for a transfer started asynchronously) apart from the calling
// coroutine, on the transfer's loop, and returns at once. It waits for a turn (model::Turns) among the
// transfers of all pages, `origin` naming its page (the request's "origin", empty without one), then runs
// process_payload; its outcome (succeeded, or failed with the text a 417 reply would carry) is recorded in
// the registry at its end, and its place in the state's async_line is given back then.
void start_async(model::Transfer transfer, model::RequestBody body, std::string token,
                 std::string origin = {});

// Logs INFO "Recieved request to process_payload" (target "portwick::actions") with payload.url (without
// user name and password when it parses as a URL), payload.id, payload.action and payload.path, then runs
// the action as `transfer` (whose identifier is payload.id) and returns what it returned:
//   1: file::download(transfer, url, path, token);
//   2: file::upload(transfer, path, url, body) (the token is not used);
//   anything else: fails with "Error during payload parsing, unknown action " + the code in signed decimal,
//   and nothing else happens.
// Cancellable as `request` is.
boost::asio::awaitable<boost::system::result<void, file::TransferError>> process_payload(
    const model::Transfer& transfer, model::RequestBody body, std::string token);

}  // namespace portwick::actions
