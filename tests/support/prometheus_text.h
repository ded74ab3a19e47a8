// The Prometheus text format read back by a parser that is not ours: python3-prometheus-client's
// text_string_to_metric_families, run by the system's python. Samples come back by their name
// and labels, with each family's type.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kelpwave::test_support {

constexpr const char* kParseTool = R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
samples, types = [], {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    types[family.name] = family.type
    for s in family.samples:
        samples.append([s.name, s.labels, s.value])
print(json.dumps({"types": types, "samples": samples}))
)";

struct Scrape {
  std::map<std::string, std::string> types;  // family name (counters without _total) -> type
  // "name{label=value,...}" with labels in name order -> value
  std::map<std::string, double> samples;

  // The sample `key`, or nothing.
  std::optional<double> Get(const std::string& key) const {
    auto it = samples.find(key);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
  // Sum of the samples of `name` whose labels include every `must` pair.
  double Sum(const std::string& name, const std::map<std::string, std::string>& must = {}) const {
    double total = 0;
    for (const auto& [key, v] : samples) {
      if (key.rfind(name + "{", 0) != 0 && key != name + "{}") continue;
      bool all = true;
      for (const auto& [k, val] : must) all = all && key.find(k + "=" + val + ",") != std::string::npos;
      if (all) total += v;
    }
    return total;
  }
};

// Parses `text`; a test failure (and an empty scrape) when the parser refuses it.
inline Scrape ParsePrometheus(const std::string& text) {
  using test_support::Output;
  using test_support::Quote;
  test_support::TempDir dir("kw-prom");
  Scrape out;
  if (!dir.Write("metrics.txt", text) || !dir.Write("parse.py", kParseTool)) {
    ADD_FAILURE() << "cannot write the scratch files";
    return out;
  }
  std::optional<std::string> json =
      Output("/usr/bin/python3 " + Quote(dir / "parse.py") + " " + Quote(dir / "metrics.txt") + " 2>&1");
  if (!json) {
    ADD_FAILURE() << "prometheus_client refused the text:\n" << text;
    return out;
  }
  auto doc = nlohmann::json::parse(*json, nullptr, false);
  if (!doc.is_object()) {
    ADD_FAILURE() << *json;
    return out;
  }
  for (auto& [name, type] : doc["types"].items()) out.types[name] = type.get<std::string>();
  for (auto& s : doc["samples"]) {
    std::string key = s[0].get<std::string>() + "{";
    std::map<std::string, std::string> labels = s[1].get<std::map<std::string, std::string>>();
    for (const auto& [k, v] : labels) key += k + "=" + v + ",";
    out.samples[key + "}"] = s[2].get<double>();
  }
  return out;
}

}  // namespace kelpwave::test_support
