// Figures of the annotation language: parsing an annotation entry into a fresh record against
// splitting the same text by hand into a map of texts.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>

#include "annotation/annotation.h"
#include "figure.h"
#include "logging/logging.h"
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

  // `value` is no attribute of RequestMappingAnnotation (its path attribute is `entry`), so every
  // parse of the first text reports it on the plain process log: one write to standard error,
  // which goes to /dev/null while this runs. The second text differs only in that name; its
  // figure and the plain log line's own cost, beside the first, show where the time goes.
  const std::string text =
      "@kelpwave:RequestMapping(method='POST', value='/account/signup', params='member,passwd')";
  const std::string known =
      "@kelpwave:RequestMapping(method='POST', entry='/account/signup', params='member,passwd')";
  const types::KeyString tag(annotation::Tag(text));
  const types::KeyString known_tag(annotation::Tag(known));
  int saved = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  auto split = [&] {
    auto s = SplitByHand(text);
    benchmark::DoNotOptimize(s);
  };
  double r = Ratio(
      [&] {
        auto parsed = annotation::ParseAnnotation(tag);
        benchmark::DoNotOptimize(parsed);
      },
      split, 200'000);
  double known_r = Ratio(
      [&] {
        auto parsed = annotation::ParseAnnotation(known_tag);
        benchmark::DoNotOptimize(parsed);
      },
      split, 200'000);
  double log_r = Ratio([] { kelpwave::logging::PlainLog({"Attribute[", "value", "] of Type[", "T", "] is not exist"}); },
                       split, 200'000);
  ::dup2(saved, STDERR_FILENO);
  ::close(null);
  ::close(saved);
  PrintFigure("annotation.parse_vs_split", r, "<=", 2);
  PrintFigure("annotation.parse_known_attributes_vs_split", known_r);
  PrintFigure("annotation.plain_log_line_vs_split", log_r);
  return 0;
}
