#include "invoke/decode.h"

#include <fmt/format.h>

#include "configuration/document.h"
#include "convert/convert.h"
#include "invoke/internal.h"
#include "types/type.h"

namespace kelpwave::invoke {

namespace {

types::Error ConversionFailed(std::string_view text, const types::Type* to, size_t i) {
  return types::Error(
      fmt::format("Type conversion of value[{}] has been failed to {}[{}]", text, types::KindName(to->kind()), i));
}

}  // namespace

namespace internal {

types::Error DecodeText(std::string_view text, const types::Value& elem, size_t i) {
  const types::Type* t = elem.type();
  switch (t->kind()) {
    case types::Kind::List:
    case types::Kind::Array:
    case types::Kind::Map:
    case types::Kind::Record: {
      auto [doc, err] = configuration::ParseJSON(text);
      if (err) return err;
      return configuration::Decode(doc, elem, configuration::KeyRule::Json);
    }
    case types::Kind::Pointer:
      return types::Error(fmt::format("Type of target[{}] cannot be double ptr, value={}", i, text));
    default: break;
  }
  // The string type takes the text as it is, which is what its conversion gives; storing it
  // directly spares the copies into and out of a dynamic value.
  if (t == types::String()) {
    elem.SetString(text);
    return {};
  }
  auto [v, err] = convert::ConvertToType(types::Any(text), t);
  if (err) return ConversionFailed(text, t, i);
  // An interface over a C++ object takes only a value of its own type, never a text.
  if (elem.Set(v)) return ConversionFailed(text, t, i);
  return {};
}

}  // namespace internal

types::Error SetValueWithJSONStringArray(Texts values, std::span<const types::Any> targets) {
  if (values.size() != targets.size()) {
    return types::Error(fmt::format("Count of raw[{}] and targets[{}] is not same", values.size(), targets.size()));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string_view text = values[i];
    const types::Any& p = targets[i];
    if (!p.has_value() || p.type()->kind() != types::Kind::Pointer) {
      return types::Error(fmt::format("Type of target[{}] must be ptr but is {}, value={}", i,
                                      types::KindName(p.has_value() ? p.type()->kind() : types::Kind::Invalid), text));
    }
    types::Value elem = p.Ref().Elem();
    if (!elem.valid()) return types::Error(fmt::format("Target[{}] is a nil ptr, value={}", i, text));
    if (types::Error err = internal::DecodeText(text, elem, i)) return err;
  }
  return {};
}

}  // namespace kelpwave::invoke
