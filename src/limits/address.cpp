/*
 * Turns address text into one 16-byte form and settles which address a request counts under.
 * ParseAddress strips brackets and port and leaves the bare text to ParseBare, which
 * ProxySet::Parse also uses for its ranges. ClientOf starts at the peer and walks back through the
 * forwarded entries while the proxy set contains each hop. KeyOf reduces the result to two 64-bit
 * words, and KeyText turns such a key back into text.
 */
#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "limits/internal.h"
#include "types/bytes.h"
#include "types/format.h"

namespace kelpwave::limits::internal {

namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view Trim(std::string_view s) { return types::TrimSpaceTab(s); }

bool IsPort(std::string_view s) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // The end check refuses trailing text such as "80x"; the length check also refuses zero-padded
  // forms such as "000080".
  return !s.empty() && s.size() <= 5 && ec == std::errc() && end == s.data() + s.size() && port <= 65535;
}

// A bare address, IPv4 or IPv6 by whether it holds a colon.
std::optional<Address> ParseBare(std::string_view text) {
  // inet_pton reads up to a NUL; an address has at most 45 characters.
  char buf[64];
  // A text of 64 characters would leave no room for the final NUL, and one with a NUL inside would
  // be judged only by the part before it.
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  if (text.find(':') == std::string_view::npos) {
    std::memcpy(a.bytes.data(), kV4Prefix.data(), kV4Prefix.size());
    if (inet_pton(AF_INET, buf, a.bytes.data() + 12) != 1) return std::nullopt;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// Whether the first `bits` bits of `a` and `b` agree.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  // For 128 bits `whole` is 16, so returning here keeps a[16] from being read. For 0 bits nothing
  // was compared and every address matches.
  if (bits % 8 == 0) return true;
  // With 100 bits, 12 whole bytes are compared and 4 bits remain: 0xff << 4, cut to a byte, is
  // 0xf0.
  auto mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  // The first byte ends up highest whatever the host's byte order; KeyText undoes this with the
  // same shifts.
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

bool Address::IsV4() const { return !local && std::memcmp(bytes.data(), kV4Prefix.data(), kV4Prefix.size()) == 0; }

std::string Address::String() const {
  if (local) return "unix";
  char buf[INET6_ADDRSTRLEN] = {};
  bool ok = IsV4() ? inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf) != nullptr
                   : inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) != nullptr;
  return ok ? buf : "";
}

std::optional<Address> ParseAddress(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos) return std::nullopt;  // "[192.0.2.1]" is no IPv6 address
    return ParseBare(inside);
  }
  // Two or more colons mean a bare IPv6 address, so a port after one is recognised only with
  // brackets: "2001:db8::1:8080" is read whole as an address.
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address with a port.
    if (!IsPort(text.substr(colon + 1))) return std::nullopt;
    return ParseBare(text.substr(0, colon));
  }
  return ParseBare(text);
}

Address PeerAddress(std::string_view remote) {
  if (std::optional<Address> a = ParseAddress(remote)) return *a;
  Address local;
  local.local = true;
  return local;
}

types::Result<ProxySet> ProxySet::Parse(const std::vector<std::string>& entries) {
  ProxySet set;
  for (const std::string& entry : entries) {
    std::string_view e = Trim(entry);
    if (e == "unix") {
      set.unix_ = true;
      continue;
    }
    size_t slash = e.find('/');
    std::string_view host = e.substr(0, slash);
    // ParseBare rather than ParseAddress: an entry with a port or brackets is refused.
    std::optional<Address> a = ParseBare(host);
    Range r;
    bool ok = a.has_value();
    if (ok) {
      r.net = a->bytes;
      r.bits = 128;
      if (slash != std::string_view::npos) {
        std::string_view len = e.substr(slash + 1);
        int bits = -1;
        auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
        // An IPv4 range counts its bits in the IPv4 address, within the 16-byte form.
        bool v4 = host.find(':') == std::string_view::npos;
        ok =
            !len.empty() && ec == std::errc() && end == len.data() + len.size() && bits >= 0 && bits <= (v4 ? 32 : 128);
        r.bits = v4 ? 96 + bits : bits;
      }
    }
    if (!ok) {
      return types::Error("Config: limits.trustedProxies: " + types::Quote(entry) +
                          " is neither an IP address, a CIDR range nor unix");
    }
    set.ranges_.push_back(r);
  }
  return set;
}

bool ProxySet::Contains(const Address& a) const {
  // Decided before the ranges, because a local peer's bytes are no address and a range such as
  // ::/0 would match them.
  if (a.local) return unix_;
  for (const Range& r : ranges_) {
    if (SamePrefix(a.bytes, r.net, r.bits)) return true;
  }
  return false;
}

Address ClientOf(const Address& peer, const std::vector<std::string_view>& forwarded, const ProxySet& proxies) {
  if (!proxies.Contains(peer)) return peer;
  Address client = peer;
  for (auto line = forwarded.rbegin(); line != forwarded.rend(); ++line) {
    std::string_view rest = *line;
    while (!rest.empty()) {
      size_t comma = rest.rfind(',');
      std::string_view entry = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (entry.empty()) continue;
      std::optional<Address> hop = ParseAddress(entry);
      if (!hop) return client;
      client = *hop;
      if (!proxies.Contains(client)) return client;
    }
  }
  // Every entry was a proxy, so the earliest one counts, or the peer when there were no entries.
  return client;
}

Key KeyOf(const Address& a) {
  // No other key equals this one: IPv6 keys have lo 0, and IPv4 keys have 0xffff in bits 32 to 47
  // of lo.
  if (a.local) return {0, 1};
  Key k{Load64(a.bytes.data()), Load64(a.bytes.data() + 8)};
  if (!a.IsV4()) k.lo = 0;  // the /64 network
  return k;
}

}  // namespace kelpwave::limits::internal

namespace kelpwave::limits::internal {

std::string KeyText(const Key& key) {
  if (key.hi == 0 && key.lo == 1) return "unix";
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(key.hi >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(key.lo >> (56 - 8 * i));
  }
  char text[INET6_ADDRSTRLEN];
  if (key.hi == 0 && key.lo >> 32 == 0xffff) {
    inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace kelpwave::limits::internal
