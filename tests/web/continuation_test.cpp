// The servlet work a first stage hands on: callables kept inside or on the heap, moved and
// destroyed exactly once.
#include "web/continuation.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

// Counts what comes from the heap through plain new.
static std::atomic<int> news{0};
void* operator new(size_t n) {
  ++news;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace kelpwave::web::internal {
namespace {

TEST(Continuation, RunsMovesAndDestroysWhatItHolds) {
  auto state = std::make_shared<std::string>();
  // A shared pointer and two pointers fit inside; a callable with a larger capture goes to the
  // heap. Either way it runs, moves with its owner and is destroyed once, with its captures.
  std::array<char, 2 * Continuation::kInline> big{};
  big[0] = 'b';
  std::string* raw = state.get();
  int before = news.load();
  Continuation small = [state, raw, p = &big] { *raw += "s"; };
  EXPECT_EQ(news.load(), before) << "the usual continuation takes nothing from the heap";
  Continuation large = [state, big] { *state += big[0]; };
  EXPECT_EQ(state.use_count(), 3);

  Continuation moved = std::move(small);
  Continuation assigned;
  assigned = std::move(large);
  EXPECT_FALSE(small);
  EXPECT_FALSE(large);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(assigned);
  moved();
  assigned();
  moved();
  EXPECT_EQ(*state, "sbs");
  EXPECT_EQ(state.use_count(), 3);

  assigned = std::move(moved);  // the large one goes, the small one takes its place
  EXPECT_EQ(state.use_count(), 2);
  assigned();
  EXPECT_EQ(*state, "sbss");
  assigned = nullptr;
  EXPECT_FALSE(assigned);
  EXPECT_EQ(state.use_count(), 1);

  Continuation none = nullptr;
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace kelpwave::web::internal
