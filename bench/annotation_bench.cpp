// Figures of the annotation language: parsing an annotation entry into a fresh record against
// splitting the same text by hand into a map of texts.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>

#include "annotation/annotation.h"
#include "figure.h"
#include "startup/startup.h"

namespace annotation = kelpwave::annotation;
namespace types = kelpwave::types;

namespace {

// The attributes of "@name(a='x', b='y')" by hand: split at "(", "=", the quotes and ",".
std::map<std::string, std::string> SplitByHand(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
  std::string_view rest = text.substr(open + 1, close - open - 1);
  while (true) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    size_t q1 = rest.find('\'', eq);
    size_t q2 = q1 == std::string_view::npos ? q1 : rest.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) break;
    std::string_view name = rest.substr(0, eq);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    out.emplace(name, rest.substr(q1 + 1, q2 - q1 - 1));
    size_t comma = rest.find(',', q2);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main() {
  using kelpwave::bench::PrintFigure;
  using kelpwave::bench::Ratio;
  kelpwave::startup::Run();

  {
    const std::string text =
        "@kelpwave:RequestMapping(method='POST', value='/account/signup', params='member,passwd')";
    const types::KeyString tag(annotation::Tag(text));
    // `value` is no attribute of the record, so every parse reports it on the plain process log:
    // standard error goes to /dev/null while this runs.
    int saved = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    double r = Ratio(
        [&] {
          auto parsed = annotation::ParseAnnotation(tag);
          benchmark::DoNotOptimize(parsed);
        },
        [&] {
          auto split = SplitByHand(text);
          benchmark::DoNotOptimize(split);
        },
        200'000);
    ::dup2(saved, STDERR_FILENO);
    ::close(null);
    ::close(saved);
    PrintFigure("annotation.parse_vs_split", r, "<=", 2);
  }
  return 0;
}
