// One request and its response over Beast's message types; internal to the web module (and
// its tests).
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "web/request.h"

namespace kelpwave::web::internal {

namespace http = boost::beast::http;

// Decodes and normalises the path of a request target (origin or absolute form): percent
// escapes decoded, empty and "." segments dropped, ".." resolved (never above the root), a
// trailing slash kept. A path that does not begin with "/" (such as "*") is kept as decoded.
// False when the target is malformed.
bool NormalizePath(std::string_view target, std::string* path, std::string_view* raw_query);

// Parses "a=1&b=2" with "+" as a blank; false when malformed.
bool ParseArgs(std::string_view text, Args* out);

struct Exchange {
  Exchange() : request(this), response(this) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Takes the parsed message; false when its target is malformed.
  bool Start(http::request<http::string_body>&& message);

  http::request<http::string_body> req;
  http::response<http::string_body> res;
  std::string path;
  std::string_view raw_query;
  std::string remote;

  bool query_done = false;
  bool form_done = false;
  bool cookies_done = false;
  Args query;
  Args form;
  Args cookies;
  types::Error query_error;
  types::Error form_error;

  web::Request request;
  web::Response response;
};

}  // namespace kelpwave::web::internal
