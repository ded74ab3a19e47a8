// Successful scalar conversions must not touch the heap: they run once per request parameter.
// This executable replaces the global allocation functions to count calls, which is why it is
// kept apart from the other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "convert/convert.h"
#include "types/types.h"

namespace {
std::atomic<long> g_allocations{0};

void* Allocate(std::size_t n, std::size_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  void* p =
      align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  return p;
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = Allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = Allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kelpwave::convert {
namespace {

using types::Any;

// Allocations made by `fn`, run twice: the first run may build the basic descriptors.
template <class F>
long AllocationsOf(F&& fn) {
  fn();
  long before = g_allocations.load();
  fn();
  return g_allocations.load() - before;
}

TEST(NoAllocation, SuccessfulScalarConversions) {
  const Any text("12345");
  const Any tenth("0.1");
  const Any word("true");
  const Any number(types::Int(), int64_t{12345});
  const Any real(0.1);
  std::string long_text = "1234567890123456789";  // held on the heap, reached through a pointer
  const Any pointer(&long_text);
  ASSERT_GT(long_text.size(), std::string().capacity());

  bool ok = true;
  auto check = [&](auto&& r) { ok = ok && r.ok(); };
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToInt64(text)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToInt8(Any("-0x80"))); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToUint16(text)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToInt64(pointer)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToFloat64(tenth)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToFloat32(tenth)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToComplex128(real)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToBool(word)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToInt32(real)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToString(real)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToString(number)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToString(text)); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToType(text, types::Int())); }), 0);
  EXPECT_EQ(AllocationsOf([&] { check(ConvertToType(text, types::AnyType())); }), 0);
  EXPECT_TRUE(ok);
}

TEST(NoAllocation, TheCounterSeesAllocations) {
  // A failed conversion builds its error, so the counter must move: the test above is not
  // passing for want of a working replacement.
  EXPECT_GT(AllocationsOf([] { (void)ConvertToInt8(Any("300")); }), 0);
}

}  // namespace
}  // namespace kelpwave::convert
