// The parts of the limiter, internal to the limits module (and its tests): client addresses,
// the trusted proxies, and the table of buckets.
//
// Thread safety: Address, Key and ProxySet are values, immutable once made. A BucketTable may
// be used from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace kelpwave::limits::internal {

// An IP address in its 16-byte IPv6 form (an IPv4 address as ::ffff:a.b.c.d), or a peer
// without one (a Unix-socket connection).
struct Address {
  std::array<uint8_t, 16> bytes{};
  bool local = false;

  bool IsV4() const;
  // "203.0.113.5", "2001:db8::1", "unix" for a local peer.
  std::string String() const;
  bool operator==(const Address&) const = default;
};

// An address as X-Forwarded-For or a peer has it: "203.0.113.5", "2001:db8::1", either with a
// port ("203.0.113.5:8080", "[2001:db8::1]:8080"), an IPv6 address in brackets. Nothing else.
std::optional<Address> ParseAddress(std::string_view text);

// The peer of a connection as web::Request::RemoteAddr gives it; empty (a Unix socket) or
// unreadable: the local peer.
Address PeerAddress(std::string_view remote);

class ProxySet {
 public:
  // Addresses ("192.0.2.7", "::1"), CIDR ranges ("10.0.0.0/8", "fd00::/8"; bits outside the
  // prefix are ignored) and "unix". The error names the first entry that is none of these.
  static types::Result<ProxySet> Parse(const std::vector<std::string>& entries);

  bool Contains(const Address& a) const;

 private:
  struct Range {
    std::array<uint8_t, 16> net{};
    int bits = 0;
  };
  std::vector<Range> ranges_;
  bool unix_ = false;
};

// The client of a request from `peer` with the X-Forwarded-For lines `forwarded` (see limits.h).
Address ClientOf(const Address& peer, const std::vector<std::string_view>& forwarded, const ProxySet& proxies);

// What a bucket is kept under: an IPv4 address whole, an IPv6 address by its /64 network, the
// local peer as a key no address has.
struct Key {
  uint64_t hi = 0, lo = 0;
  bool operator==(const Key&) const = default;
};
Key KeyOf(const Address& a);
// A key as text, for keys kept outside the process: "203.0.113.5", "2001:db8:1:2::/64" (an IPv6
// network), "unix".
std::string KeyText(const Key& key);

// Token buckets, one per key, in a table of fixed size. The state of a bucket is one time, the
// moment it will be full again (a bucket with that moment past is full, and a slot holding one
// is as good as free): a request at `now` is allowed when that moment is at most
// (burst - 1) / rate ahead, and moves it on by 1 / rate.
//
// The table is sets of 8 slots; a key lives in the set its seeded hash picks. A new key takes
// the slot of the set whose bucket will be full first (an empty one when there is one), so that
// the clients that have asked least give way. Sets are guarded by 64 striped locks.
class BucketTable {
 public:
  static constexpr size_t kWays = 8;

  // `rate` > 0 tokens a second, `burst` >= 1; room for at least `clients` keys (at least 8,
  // at most 2^24, rounded up to a power of two times kWays). Times are nanoseconds of one
  // clock; intervals are held to at most 10^15 ns and the burst's span to 10^18 ns.
  BucketTable(double rate, int64_t burst, size_t clients);
  ~BucketTable();
  BucketTable(const BucketTable&) = delete;
  BucketTable& operator=(const BucketTable&) = delete;

  // Takes a token from the bucket of `key` at `now`: 0 when one was there, otherwise the
  // nanoseconds until one is back (and nothing is taken).
  int64_t Take(const Key& key, int64_t now);

  size_t slots() const { return (set_mask_ + 1) * kWays; }
  // The keys whose buckets are not full at `now` (for tests).
  size_t Tracked(int64_t now) const;

 private:
  struct Slot {
    uint64_t hi, lo;
    int64_t full_at;  // 0 in a slot never used
  };
  struct alignas(64) Lock {
    std::mutex mu;
  };
  static constexpr size_t kLocks = 64;

  size_t SetOf(const Key& key) const;

  int64_t interval_;   // ns per token
  int64_t tolerance_;  // (burst - 1) * interval_
  size_t set_mask_;
  uint64_t seed_;
  Slot* slots_;  // zeroed pages of their own, resident from the start
  size_t bytes_;
  std::unique_ptr<Lock[]> locks_;
};

}  // namespace kelpwave::limits::internal
