// Figures: a ratio of two measurements taken side by side in one process, printed as
//   NAME: VALUE (goal OP TARGET)   or, for a figure shown only to explain another,
//   NAME: VALUE (no goal)
// Each measurement is the median of several alternating rounds, so that a noisy neighbour
// slows both sides alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kelpwave::bench {

// Nanoseconds per call of `fn`, over `iterations` calls.
inline double TimePerCall(const std::function<void()>& fn, long iterations) {
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) fn();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(iterations);
}

// The median over `rounds` of time(subject) / time(reference), the two timed alternately.
inline double Ratio(const std::function<void()>& subject, const std::function<void()>& reference,
                    long iterations = 2'000'000, int rounds = 11) {
  TimePerCall(subject, iterations / 10);  // warm up
  TimePerCall(reference, iterations / 10);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double s = TimePerCall(subject, iterations);
    double ref = TimePerCall(reference, iterations);
    ratios.push_back(s / ref);
  }
  std::nth_element(ratios.begin(), ratios.begin() + rounds / 2, ratios.end());
  return ratios[rounds / 2];
}

// Prints one figure line; `op` is "<=" or ">=".
inline void PrintFigure(const std::string& name, double value, const char* op, double target) {
  std::printf("%s: %.2f (goal %s %g)\n", name.c_str(), value, op, target);
  std::fflush(stdout);
}

// Prints one figure line that has no goal: shown beside a figure to explain it.
inline void PrintFigure(const std::string& name, double value) {
  std::printf("%s: %.2f (no goal)\n", name.c_str(), value);
  std::fflush(stdout);
}

}  // namespace kelpwave::bench
