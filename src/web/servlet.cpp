/*
 * Cuts a servlet's context path out of the request path in one left-to-right pass.
 */
#include "web/servlet.h"

namespace kelpwave::web {

namespace internal {

std::string StripAll(const std::string& path, const std::string& context_path) {
  // An empty string matches without moving `from`, so the loop would never end.
  if (context_path.empty()) return path;
  std::string out;
  out.reserve(path.size());
  size_t from = 0;
  for (size_t at = path.find(context_path); at != std::string::npos; at = path.find(context_path, from)) {
    out.append(path, from, at - from);
    // Joined pieces are not searched again: "/a/abb" under "/ab" gives "/ab".
    from = at + context_path.size();
  }
  out.append(path, from, std::string::npos);
  return out;
}

}  // namespace internal

std::string Servlets::RequestPath(const Request& req) const { return internal::StripAll(req.Path(), ContextPath); }

}  // namespace kelpwave::web
