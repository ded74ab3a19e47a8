// WriteSigninResult on any text as the API server's result. What it writes must be JSON that
// reads back, and the writing is canonical: the member written again from that reading is the
// same text from then on (the first rewriting may differ, where a byte that is not UTF-8 became
// U+FFFD, say).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "configuration/document.h"
#include "service/json.h"

namespace {

using namespace kelpwave;

constexpr std::string_view kToken = "eyJhbGciOiJSUzUxMiJ9.e30.c2ln";
constexpr std::string_view kMemberKey = R"(,"domainMember":)";

// The member part of a sign-in reply, after checking that the reply reads back as JSON.
std::string_view Member(std::string_view reply) {
  auto [doc, err] = configuration::ParseJSON(reply);
  if (err || doc.kind != configuration::Node::Kind::Map || doc.children.size() != 2 ||
      doc.children[0].key != "authToken" || doc.children[0].text != kToken || doc.children[1].key != "domainMember") {
    std::abort();
  }
  std::string_view prefix = R"({"authToken":")";
  size_t at = prefix.size() + kToken.size() + 1;
  if (!reply.starts_with(prefix) || reply.substr(at, kMemberKey.size()) != kMemberKey || !reply.ends_with('}')) {
    std::abort();
  }
  at += kMemberKey.size();
  return reply.substr(at, reply.size() - 1 - at);
}

std::string Rewrite(std::string_view member) {
  auto [reply, err] = service::WriteSigninResult(kToken, member);
  if (err) std::abort();  // a member it wrote itself always reads
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [reply, err] = service::WriteSigninResult(kToken, input);
  if (err) {
    if (!reply.empty()) std::abort();
    return 0;
  }
  std::string second = Rewrite(Member(reply));
  std::string third = Rewrite(Member(second));
  if (second != third) std::abort();
  return 0;
}
