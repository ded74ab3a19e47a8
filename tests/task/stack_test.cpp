// How deep the heaviest things request code does go on a coroutine's stack: RSA signing (the
// sign-in token), the document readers and decoder at their nesting bound, the logger with a
// stack trace. Each runs on a coroutine whose stack (four times kStackSize, so that a use too
// deep fails here rather than at the guard page) is painted first; the deepest use found must
// leave a third of kStackSize free, so that what nobody measured yet still fits.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configuration/document.h"
#include "logging/logging.h"
#include "support/temp_dir.h"
#include "task/loop.h"
#include "task/runtime.h"
#include "types/types.h"

namespace kelpwave::task {
namespace {

using testing::Loop;
using testing::Probe;

std::string Repeat(std::string_view piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// `leaf` inside `depth` pairs of `open` and `close`.
std::string Nested(size_t depth, std::string_view open, std::string_view close, std::string_view leaf) {
  return Repeat(open, depth) + std::string(leaf) + Repeat(close, depth);
}

// A YAML block mapping `depth` levels deep.
std::string Indented(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += std::string(i, ' ') + "k:\n";
  return s + std::string(depth, ' ') + "v\n";
}

// Signs and verifies one RS512 token-sized message with `key`; true when both worked.
bool SignAndVerify(EVP_PKEY* key) {
  const std::string message(400, 'm');
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t size = 0;
  if (EVP_DigestSignInit(sign.get(), nullptr, EVP_sha512(), nullptr, key) != 1) return false;
  if (EVP_DigestSign(sign.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return false;
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSign(sign.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha512(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(verify.get(), signature.data(), size, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Reads `text` and decodes it into a dynamic value, as a request argument would be.
bool ReadAndDecode(types::Result<configuration::Node> (*parse)(std::string_view), const std::string& text,
                   bool ok) {
  auto [doc, err] = parse(text);
  if (err) return !ok;
  types::Any value;
  return !configuration::Decode(doc, types::Value::Of(value), configuration::KeyRule::Json) == ok;
}

TEST(Stack, WhatRequestsRunLeavesAThirdOfTheStackFree) {
  // The process logger as the gateway's development set-up has it: stack traces from warn up.
  test_support::TempDir dir("kw-task-stack");
  {
    std::ofstream(dir / "logging.json")
        << R"({"level": "debug", "development": true, "encoding": "json", "encoderConfig": {"messageKey": "M",)"
        << R"( "levelKey": "L", "stacktraceKey": "S", "callerKey": "C", "timeKey": "T", "timeEncoder": "iso8601"},)"
        << R"( "outputPaths": [")" << (dir / "log.json") << R"("], "errorOutputPaths": ["stderr"]})";
  }
  ASSERT_FALSE(logging::InitializeLogger(dir / "logging.json"));

  std::vector<std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>> keys;
  for (unsigned bits : {2048u, 4096u}) keys.emplace_back(EVP_RSA_gen(bits), EVP_PKEY_free);
  for (auto& k : keys) ASSERT_TRUE(k);

  using configuration::kMaxDepth;
  using configuration::ParseJSON;
  using configuration::ParseTOML;
  using configuration::ParseYAML;
  struct Case {
    const char* name;
    std::function<bool()> work;
  };
  const std::vector<Case> cases = {
      {"RS512 sign+verify, RSA 2048", [&] { return SignAndVerify(keys[0].get()); }},
      {"RS512 sign+verify, RSA 4096", [&] { return SignAndVerify(keys[1].get()); }},
      {"JSON lists at the bound", [] { return ReadAndDecode(ParseJSON, Nested(kMaxDepth, "[", "]", "1"), true); }},
      {"JSON objects at the bound",
       [] { return ReadAndDecode(ParseJSON, Nested(kMaxDepth, R"({"k":)", "}", "1"), true); }},
      {"JSON past the bound", [] { return ReadAndDecode(ParseJSON, Nested(100000, "[", "]", "1"), false); }},
      {"YAML flow at the bound", [] { return ReadAndDecode(ParseYAML, Nested(kMaxDepth / 2, "{k: [", "]}", "1"), true); }},
      {"YAML block at the bound", [] { return ReadAndDecode(ParseYAML, Indented(kMaxDepth), true); }},
      {"YAML past the bound", [] { return ReadAndDecode(ParseYAML, Nested(100000, "[", "]", "1"), false); }},
      {"TOML at the bound", [] { return ReadAndDecode(ParseTOML, "a = " + Nested(kMaxDepth - 1, "[", "]", "1"), true); }},
      {"TOML tables at the bound",
       [] { return ReadAndDecode(ParseTOML, "a = " + Nested(kMaxDepth - 1, "{k = ", "}", "1"), true); }},
      {"logger: warning with stack trace and fields",
       [] {
         logging::Logger().Warnf("request {} failed after {} ms: {}", "/webapp/account/signin", 12.5,
                                 std::string(300, 'x'));
         logging::Logger().Infow("signed in", "member", "m-1", "count", 3, "ok", true);
         logging::Logger().Sync();
         return true;
       }},
  };
  size_t deepest = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop({}, StackPool::Options{.stack_size = 4 * kStackSize, .measure = true});
    bool ok = false;
    Probe probe([&] { ok = c.work(); });
    ASSERT_TRUE(loop.Spawn(probe));
    ASSERT_TRUE(testing::Eventually([&] { return probe.done(); }));
    EXPECT_TRUE(ok);
    size_t used = loop.On([&] { return loop.stacks.deepest(); });
    std::printf("%-45s %4zu KiB of %zu KiB\n", c.name, used / 1024, kStackSize / 1024);
    EXPECT_LE(used, kStackSize / 3 * 2);
    deepest = std::max(deepest, used);
  }
  RecordProperty("deepest_kib", static_cast<int>(deepest / 1024));
}

}  // namespace
}  // namespace kelpwave::task
