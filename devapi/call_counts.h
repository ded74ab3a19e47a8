// The number of exec calls the development API server received per request id (the gRPC
// metadata `x-request-id` the gateway sends with each call), so that a test in front of several
// gateways can show that no request reached the API server twice.
//
//   CallCounts counts;
//   counts.Add("3f2a...");                // one call with that id; "" for a call without one
//   std::string json = counts.JSON();     // {"calls":2,"withoutId":1,"ids":{"3f2a...":1}}
//   types::Error err = counts.WriteFile("/tmp/counts.json");
//
// `calls` is every call counted, `withoutId` those that had no id, `ids` each id with its
// number of calls (a JSON object sorted by id). Memory is bounded: past `max_ids` distinct ids a
// new id is counted only in `calls` and in `uncounted`, which the JSON then carries too.
//
// Thread safety: every method may be called from many threads at once (one mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "types/error.h"

namespace kelpwave::devapi {

inline constexpr size_t kMaxCountedIds = 1 << 20;

class CallCounts {
 public:
  explicit CallCounts(size_t max_ids = kMaxCountedIds) : max_ids_(max_ids) {}

  // Counts one call with request id `id` ("" for none).
  void Add(std::string_view id);

  // The counts as one JSON text (see the top).
  std::string JSON() const;

  // Writes JSON() to `path` through a file beside it that is then renamed over it, so that a
  // reader never sees half a file. The error names the path.
  types::Error WriteFile(const std::string& path) const;

 private:
  const size_t max_ids_;
  mutable std::mutex mu_;
  uint64_t calls_ = 0;
  uint64_t without_id_ = 0;
  uint64_t uncounted_ = 0;
  std::map<std::string, uint64_t, std::less<>> ids_;
};

}  // namespace kelpwave::devapi
