// URLs as they may be written to a log: without user name and password, and with the values of
// credential-like query parameters hidden.
#pragma once

#include <string>
#include <string_view>

namespace url {

// A URL text as it may be logged: the value of every query parameter whose name marks a credential is
// replaced by "REDACTED"; everything else is kept byte for byte (the text need not be a valid URL).
// The query is what lies between the first "?" and the first "#", when the "?" comes first; its parameters
// are separated by "&" and a parameter's name ends at its first "=" (a parameter without "=" or with an empty
// value has nothing to hide). A name marks a credential when, percent-decoded, ASCII lower-cased and with
// "-", "_",
// "." and spaces left out, it
//   - contains "signature", "token", "secret", "passw" (password, passwd), "credential", "apikey",
//     "accesskey" or "authorization" (X-Amz-Signature, access_token, X-Amz-Security-Token, client_secret,
//     X-Amz-Credential, api_key, AWSAccessKeyId), or
//   - ends with "key", "sig", "auth" or "pwd" (key, x-api-key, sig, auth, oauth, pwd).
std::string hide_query_secrets(std::string_view text);

// The URL as the log shows it: the parsed URL without user name and password, with its query secrets
// hidden; or, when the text does not parse, the text as received with its query secrets hidden.
std::string loggable(std::string_view text);

}  // namespace url
