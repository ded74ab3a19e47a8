// The web error: an HTTP status code with the failure that caused it.
//
// A web error travels as an ordinary types::Error whose message is its cause's message, so every
// layer passes it on unchanged; the HTTP layer recognises it with As<web::Error>() and replies
// with its Code and its cause's text:
//
//   return web::NewError(404, types::Error("Not Found"));
//   ...
//   if (const web::Error* e = err.As<web::Error>()) { e->Code ... e->Cause.message() ... }
//
// Thread safety: immutable values; share them freely.
#pragma once

#include <cstdint>
#include <string>

#include "types/error.h"

namespace kelpwave::web {

struct Error {
  int64_t Code = 0;
  types::Error Cause;

  // The cause's message (a member function cannot be called Error inside this record).
  const std::string& Message() const { return Cause.message(); }
};

// A types::Error of kind web::Error with the cause's message.
inline types::Error NewError(int64_t code, types::Error cause) {
  std::string message = cause.message();
  return types::Error::Of(Error{code, std::move(cause)}, std::move(message));
}

}  // namespace kelpwave::web
