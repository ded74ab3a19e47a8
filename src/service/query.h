// Query escaping of one value, for texts the API server reads as a URL query component.
//
// Thread safety: pure; may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace kelpwave::service {

// ASCII letters, digits and "-", "_", ".", "~" are kept, a blank becomes "+", and every other
// byte is written as "%" and two upper-case hexadecimal digits: "a b/c" -> "a+b%2Fc".
std::string QueryEscape(std::string_view text);

}  // namespace kelpwave::service
