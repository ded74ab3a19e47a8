#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <random>

#include "limits/internal.h"
#include "types/thread_annotations.h"

namespace kelpwave::limits::internal {

namespace {

constexpr double kMaxInterval = 1e15;   // ns: a token every 11.6 days
constexpr double kMaxTolerance = 1e18;  // ns: 31 years of burst
constexpr size_t kMaxClients = size_t{1} << 24;

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

BucketTable::BucketTable(double rate, int64_t burst, size_t clients) {
  double interval = std::clamp(1e9 / rate, 1.0, kMaxInterval);
  interval_ = static_cast<int64_t>(interval);
  tolerance_ =
      static_cast<int64_t>(std::min(static_cast<double>(std::max<int64_t>(burst, 1) - 1) * interval, kMaxTolerance));
  size_t sets = std::bit_ceil((std::clamp(clients, kWays, kMaxClients) + kWays - 1) / kWays);
  set_mask_ = sets - 1;
  // Seeded per table, so that nobody outside can pick addresses that share a set with a
  // given client.
  std::random_device rd;
  seed_ = (uint64_t{rd()} << 32) ^ rd();
  // Zeroed pages, made resident now: the table's memory is what it costs from the start, not
  // something a flood of new addresses adds later and never gives back.
  bytes_ = sets * kWays * sizeof(Slot);
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  slots_ = static_cast<Slot*>(p);
  locks_ = std::make_unique<Lock[]>(kLocks);
}

BucketTable::~BucketTable() { ::munmap(slots_, bytes_); }

size_t BucketTable::SetOf(const Key& key) const { return Mix(Mix(key.hi ^ seed_) ^ key.lo) & set_mask_; }

int64_t BucketTable::Take(const Key& key, int64_t now) {
  size_t set = SetOf(key);
  Slot* ways = slots_ + set * kWays;
  types::MutexLock lock(locks_[set % kLocks].mu);
  Slot* slot = nullptr;
  Slot* first_full = ways;
  for (size_t i = 0; i < kWays; ++i) {
    if (ways[i].hi == key.hi && ways[i].lo == key.lo) {
      slot = &ways[i];
      break;
    }
    if (ways[i].full_at < first_full->full_at) first_full = &ways[i];
  }
  if (slot == nullptr) {
    // A new client: in place of the one whose bucket is full soonest (or already).
    slot = first_full;
    slot->hi = key.hi;
    slot->lo = key.lo;
    slot->full_at = 0;
  }
  int64_t full_at = std::max(slot->full_at, now);
  if (full_at - now > tolerance_) return full_at - tolerance_ - now;
  slot->full_at = full_at + interval_;
  return 0;
}

size_t BucketTable::Tracked(int64_t now) const {
  size_t n = 0;
  for (size_t set = 0; set <= set_mask_; ++set) {
    types::MutexLock lock(locks_[set % kLocks].mu);
    for (size_t i = 0; i < kWays; ++i) n += slots_[set * kWays + i].full_at > now ? 1 : 0;
  }
  return n;
}

}  // namespace kelpwave::limits::internal
