// SetValueWithJSONStringArray on any texts, over targets of every kind a request parameter or a
// JSON document can fill: texts, numbers of several widths, flags, durations, an any, a type
// declared over text, lists, arrays, maps with text and number keys, nested records with
// pointers, and targets it must refuse (a pointer to a pointer, a null pointer, no pointer).
//
// The input is a list of pieces separated by NUL bytes; the first byte of a piece picks its
// target (the list below, round and round), the rest is its text. Each text is decoded into its
// target on its own, then all of them at once, in order, as a request's parameters are. A text
// target must hold the text exactly as given after success.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/decode.h"
#include "types/format.h"
#include "types/types.h"

namespace {

using namespace kelpwave;
using types::Any;

struct Inner {
  int64_t X = 0;
  std::string Label;
  std::vector<double> Values;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Inner>("Inner", "kelpwave/fuzz")
                                      .Field<&Inner::X>("X", R"(json:"x")")
                                      .Field<&Inner::Label>("Label", R"(json:"label")")
                                      .Field<&Inner::Values>("Values", R"(json:"values")")
                                      .Build();
    return t;
  }
};

struct Outer : Inner {
  Inner In;
  std::shared_ptr<Inner> Ptr;
  std::vector<Inner> List;
  std::map<std::string, Inner> ByName;
  std::map<int64_t, bool> Flags;
  std::array<uint16_t, 2> Pair{};
  std::chrono::nanoseconds Wait{0};
  Any Anything;
  std::string hidden;  // not exported: never written
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Outer>("Outer", "kelpwave/fuzz")
                                      .Base<Inner>()
                                      .Field<&Outer::In>("In", R"(json:"in")")
                                      .Field<&Outer::Ptr>("Ptr", R"(json:"ptr")")
                                      .Field<&Outer::List>("List", R"(json:"list")")
                                      .Field<&Outer::ByName>("ByName", R"(json:"byName")")
                                      .Field<&Outer::Flags>("Flags", R"(json:"flags")")
                                      .Field<&Outer::Pair>("Pair", R"(json:"pair")")
                                      .Field<&Outer::Wait>("Wait", R"(json:"wait")")
                                      .Field<&Outer::Anything>("Anything", R"(json:"any")")
                                      .Field<&Outer::hidden>("hidden", R"(json:"hidden")")
                                      .Build();
    return t;
  }
};

const types::Type* Scope() {
  static const types::Type* t = types::DeclareType("Scope", "kelpwave/fuzz", types::String());
  return t;
}

// Fresh storage for one decoding.
struct Slots {
  std::string str = "old";
  int64_t i64 = 7;
  int64_t typed_int = 7;
  int8_t i8 = 1;
  uint8_t u8 = 1;
  uint64_t u64 = 1;
  float f32 = 1;
  double f64 = 1;
  bool flag = false;
  std::chrono::nanoseconds wait{1};
  Any any;
  std::string scope = "old";
  std::vector<std::string> texts;
  std::vector<int64_t> numbers{9};
  std::array<int64_t, 3> array{9, 9, 9};
  std::map<std::string, int64_t> by_text;
  std::map<uint8_t, std::string> by_number;
  std::map<bool, double> by_flag;
  Outer outer;
  std::shared_ptr<Outer> outer_ptr;
  int64_t* int_ptr = &i64;

  std::vector<Any> Targets() {
    auto ptr = [](const types::Type* t, void* p) { return Any(types::PointerTo(t), p); };
    return {Any(&str),
            Any(&i64),
            ptr(types::Int(), &typed_int),
            Any(&i8),
            Any(&u8),
            Any(&u64),
            Any(&f32),
            Any(&f64),
            Any(&flag),
            Any(&wait),
            Any(&any),
            ptr(Scope(), &scope),
            Any(&texts),
            Any(&numbers),
            Any(&array),
            Any(&by_text),
            Any(&by_number),
            Any(&by_flag),
            Any(&outer),
            Any(&outer_ptr),
            ptr(types::PointerTo(types::Int64()), &int_ptr),
            Any(static_cast<int64_t*>(nullptr)),
            Any(int64_t{5}),
            Any()};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<size_t> kinds;
  std::vector<std::string_view> texts;
  while (!input.empty()) {
    size_t end = input.find('\0');
    std::string_view piece = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (piece.empty()) continue;
    kinds.push_back(static_cast<unsigned char>(piece[0]));
    texts.push_back(piece.substr(1));
  }

  for (size_t i = 0; i < texts.size(); ++i) {
    Slots slots;
    std::vector<Any> targets = slots.Targets();
    const size_t k = kinds[i] % targets.size();
    types::Error err = invoke::SetValueWithJSONStringArray({texts[i]}, std::span<const Any>(&targets[k], 1));
    if (err && err.message().empty()) std::abort();
    if (k == 0 && (err || slots.str != texts[i])) std::abort();
    const Any& t = targets[k];
    if (!err && t.has_value() && t.type()->kind() == types::Kind::Pointer && !t.Ref().IsNil()) {
      (void)types::FormatValue(t.Ref().Elem().Get());
    }
  }

  Slots slots;
  std::vector<Any> all = slots.Targets();
  std::vector<Any> targets;
  for (size_t k : kinds) targets.push_back(all[k % all.size()]);
  types::Error err = invoke::SetValueWithJSONStringArray(texts, targets);
  if (err && err.message().empty()) std::abort();
  return 0;
}
