#include "devapi/call_counts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kelpwave::devapi {

void CallCounts::Add(std::string_view id) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (id.empty()) {
    ++without_id_;
    return;
  }
  if (auto it = ids_.find(id); it != ids_.end()) {
    ++it->second;
  } else if (ids_.size() < max_ids_) {
    ids_.emplace(std::string(id), 1);
  } else {
    ++uncounted_;
  }
}

std::string CallCounts::JSON() const {
  nlohmann::ordered_json out;
  {
    std::lock_guard lock(mu_);
    out["calls"] = calls_;
    out["withoutId"] = without_id_;
    if (uncounted_ > 0) out["uncounted"] = uncounted_;
    nlohmann::ordered_json ids = nlohmann::ordered_json::object();
    for (const auto& [id, n] : ids_) ids[id] = n;
    out["ids"] = std::move(ids);
  }
  // Metadata values are ASCII; anything else is written replaced rather than failing the dump.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

types::Error CallCounts::WriteFile(const std::string& path) const {
  const std::string text = JSON();
  const std::string part = path + ".part";
  std::FILE* f = std::fopen(part.c_str(), "w");
  if (f == nullptr) return types::Error("cannot write " + part + ": " + std::strerror(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    std::remove(part.c_str());
    return types::Error("cannot write " + part + ": " + std::strerror(err));
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    err = errno;
    std::remove(part.c_str());
    return types::Error("cannot write " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace kelpwave::devapi
