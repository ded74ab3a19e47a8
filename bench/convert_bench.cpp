// Figures of the value converter against the standard library primitives it is built on.
#include <charconv>
#include <cstring>
#include <string>

#include "convert/convert.h"
#include "figure.h"
#include "types/types.h"

namespace {

using kelpwave::types::Any;
namespace convert = kelpwave::convert;
namespace types = kelpwave::types;

}  // namespace

int main() {
  using kelpwave::bench::PrintFigure;
  using kelpwave::bench::Ratio;

  {
    const Any text("12345");
    const std::string raw = "12345";
    double r = Ratio(
        [&] {
          auto v = convert::ConvertToInt64(text);
          benchmark::DoNotOptimize(v);
        },
        [&] {
          const char* p = raw.data();
          benchmark::DoNotOptimize(p);
          int64_t v = 0;
          auto res = std::from_chars(p, p + raw.size(), v);
          benchmark::DoNotOptimize(v);
          benchmark::DoNotOptimize(res);
        });
    PrintFigure("convert.int64_vs_from_chars", r, "<=", 1.5);
  }
  {
    const Any tenth(0.1);
    volatile double source = 0.1;
    double r = Ratio(
        [&] {
          auto s = convert::ConvertToString(tenth);
          benchmark::DoNotOptimize(s);
        },
        [&] {
          // Read through a volatile: an inline-asm barrier on a fresh local double lets the
          // compiler drop the store and format whatever the stack held.
          double x = source;
          char buf[64];
          auto res = std::to_chars(buf, buf + sizeof buf, x);
          benchmark::DoNotOptimize(buf);
          benchmark::DoNotOptimize(res);
        });
    PrintFigure("convert.string_f64_vs_to_chars", r, "<=", 1.5);
  }
  {
    const Any text("12345");
    const types::Type* target = types::Int();
    double r = Ratio(
        [&] {
          auto v = convert::ConvertToType(text, target);
          benchmark::DoNotOptimize(v);
        },
        [&] {
          auto v = convert::ConvertToInt(text);
          benchmark::DoNotOptimize(v);
        });
    PrintFigure("convert.to_type_vs_direct", r, "<=", 2);
  }
  return 0;
}
