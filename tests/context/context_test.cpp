/*
 * Checks how attribute contexts tell keys apart, how lookups and removals travel from a child to
 * its parent, and which misuse aborts. Keys and values are Any, and a key matches only when its
 * type matches as well as its content, so several tests store one key and probe with a look-alike
 * of another type. A parent link lets writes to one context show through another; the servlet and
 * server pair shows the opposite, a link that lookups do not follow. The tests build their
 * contexts through the factory functions, and the last one also constructs the internal class
 * directly to reach its uninitialised state.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "context/internal.h"

namespace kelpwave::context {
namespace {

using types::Any;

TEST(ContextKey, IsADeclaredStringTypeOfItsOwn) {
  ContextKey k("ErrorKey");
  EXPECT_EQ(k.String(), "ErrorKey");
  EXPECT_EQ(k.type(), ContextKeyType());
  EXPECT_EQ(ContextKeyType()->kind(), types::Kind::String);
  EXPECT_EQ(ContextKeyType()->name(), "ContextKey");
  // The key type has kind String but is not the built-in string type, so a plain string with the
  // same text is a different key.
  EXPECT_NE(ContextKeyType(), types::String());
  EXPECT_EQ(ErrorKey().String(), "ErrorKey");
}

TEST(Context, KeyIdentityIncludesTheType) {
  auto c = NewContext();
  EXPECT_FALSE(c->GetAttribute(Any("missing")).has_value());
  EXPECT_FALSE(c->ContainsAttribute(Any("missing")));
  c->RemoveAttribute(Any("missing"));  // changes nothing

  c->SetAttribute(ErrorKey(), Any(int64_t{1}));
  EXPECT_FALSE(c->ContainsAttribute(Any("ErrorKey")));
  EXPECT_FALSE(c->GetAttribute(Any("ErrorKey")).has_value());
  EXPECT_EQ(*c->GetAttribute(ContextKey("ErrorKey")).As<int64_t>(), 1);

  // int and int64 are different types, as are int64 7 and int8 7.
  c->SetAttribute(Any(int64_t{7}), Any("int64"));
  EXPECT_FALSE(c->ContainsAttribute(Any(types::Int(), int64_t{7})));
  EXPECT_FALSE(c->ContainsAttribute(Any(int8_t{7})));
  EXPECT_TRUE(c->ContainsAttribute(Any(int64_t{7})));

  c->SetAttribute(Any("k"), Any("first"));
  c->SetAttribute(Any("k"), Any("second"));
  EXPECT_EQ(*c->GetAttribute(Any("k")).As<std::string>(), "second");
  c->RemoveAttribute(Any("k"));
  // One removal is enough after two sets, because the second set replaced the first value instead
  // of stacking on it.
  EXPECT_FALSE(c->ContainsAttribute(Any("k")));
  EXPECT_EQ(c->Parent(), nullptr);
}

TEST(Context, ParentIsAskedAfterTheOwnMap) {
  auto parent = NewContext();
  auto child = NewContext(parent);
  EXPECT_EQ(child->Parent(), parent);
  parent->SetAttribute(Any("p"), Any("from parent"));
  EXPECT_TRUE(child->ContainsAttribute(Any("p")));
  EXPECT_EQ(*child->GetAttribute(Any("p")).As<std::string>(), "from parent");

  // Set writes the child only and shadows the parent.
  child->SetAttribute(Any("p"), Any("from child"));
  EXPECT_EQ(*child->GetAttribute(Any("p")).As<std::string>(), "from child");
  EXPECT_EQ(*parent->GetAttribute(Any("p")).As<std::string>(), "from parent");

  // Removal takes the nearest holder only.
  child->RemoveAttribute(Any("p"));
  EXPECT_EQ(*child->GetAttribute(Any("p")).As<std::string>(), "from parent");
  // The child no longer holds the key, so this second removal goes on to the parent and deletes
  // its entry.
  child->RemoveAttribute(Any("p"));
  EXPECT_FALSE(parent->ContainsAttribute(Any("p")));
  EXPECT_FALSE(child->ContainsAttribute(Any("p")));
}

TEST(Context, ServletContextDoesNotSeeServerAttributes) {
  auto server = NewServerCtx();
  server->SetAttribute(Any("shared"), Any(true));
  auto servlet = NewServletCtx(server);
  EXPECT_FALSE(servlet->ContainsAttribute(Any("shared")));
  EXPECT_EQ(servlet->ServerCtx(), server);
  EXPECT_TRUE(servlet->ServerCtx()->ContainsAttribute(Any("shared")));
  EXPECT_EQ(servlet->Parent(), nullptr);
  EXPECT_EQ(server->Parent(), nullptr);
  servlet->SetAttribute(ErrorKey(), Any("e"));
  EXPECT_FALSE(server->ContainsAttribute(ErrorKey()));
  EXPECT_NE(NewServerCtx(), server);
}

TEST(Context, ConcurrentReadersAndWritersThroughAParent) {
  auto parent = NewContext();
  auto child = NewContext(parent);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run; the
    // rest is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int64_t i = 0; i < 2000; ++i) {
        parent->SetAttribute(Any(i % 17), Any(i));
        child->SetAttribute(Any(std::to_string(t)), Any(i));
        if (child->ContainsAttribute(Any(i % 17))) found++;
        child->GetAttribute(Any(i % 13));
        // The child holds only string keys, so removing an integer key goes through to the parent.
        if (i % 5 == 0) child->RemoveAttribute(Any(i % 17));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Another thread may remove a key between the set and the lookup, so the exact count depends on
  // timing.
  EXPECT_GT(found.load(), 0);
}

using ContextDeathTest = ::testing::Test;

TEST(ContextDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto c = NewContext();
  EXPECT_DEATH(c->SetAttribute(Any(), Any(1)), "nil key");
  EXPECT_DEATH(c->SetAttribute(Any(std::vector<std::string>{"a"}), Any(1)), "key is not comparable");
  // Built without the factory, so its attribute storage is not set up.
  internal::defaultContext uninitialised;
  EXPECT_DEATH(uninitialised.SetAttribute(Any("k"), Any(1)), "Attribute Manager: must be initialized");
  EXPECT_DEATH(uninitialised.GetAttribute(Any("k")), "Attribute Manager: must be initialized");
  EXPECT_DEATH(uninitialised.ContainsAttribute(Any("k")), "Attribute Manager: must be initialized");
  EXPECT_DEATH(uninitialised.RemoveAttribute(Any("k")), "Attribute Manager: must be initialized");
}

}  // namespace
}  // namespace kelpwave::context
