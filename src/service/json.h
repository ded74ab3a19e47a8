// JSON text as the member service writes it: the claims of its sign-in tokens and the sign-in
// reply, which carries the API server's result parsed and written again.
//
// The writing is canonical, so the same value always gives the same bytes:
//   objects   members sorted by key in ascending byte order; of a key repeated in the document
//             only the last member is kept.
//   numbers   every number is taken as a double and written with the fewest digits that read
//             back to the same double: positionally when the decimal exponent of those digits
//             is from -6 to 20 (0.000001, 100000000000000000000, 12345678901234567000), in
//             exponent form otherwise (1e+21, 1.5e-7, -2e+30); zero as 0, negative zero as -0.
//   strings   \" \\ \n \r \t \b \f; other control characters as \u00xx; "<", ">" and "&" as
//             \u003c, \u003e, \u0026 so that the text is safe inside HTML; U+2028 and U+2029 as
//             \u2028 and \u2029; each byte that is not part of valid UTF-8 as \ufffd. Everything
//             else, "/" and DEL included, is written as it is.
//
//   auto [body, err] = service::WriteSigninResult(token, api_result);
//   if (err) return err;  // the JSON reader's message
//
// Thread safety: every function is pure and may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "configuration/document.h"
#include "types/error.h"

namespace kelpwave::service {

// Appends `text` as a JSON string, quotes included.
void AppendJSONString(std::string& out, std::string_view text);
// Appends `v` as a JSON number. NaN and the infinities have no JSON form and are written as
// null.
void AppendJSONNumber(std::string& out, double v);
// Appends `value` (of any kind; a YAML-typed node is written by its kind) as JSON.
void AppendJSON(std::string& out, const configuration::Node& value);

// The reply of a password sign-in, {"authToken":<auth_token>,"domainMember":<member>}, where
// <member> is `domain_member` (one JSON value of any kind) parsed and written again. A
// `domain_member` that is not JSON gives the JSON reader's message and no text.
types::Result<std::string> WriteSigninResult(std::string_view auth_token, std::string_view domain_member);

}  // namespace kelpwave::service
