/*
 * Reduces measured delays to count, median, 99th percentile and maximum by sorting them once and
 * picking elements, then formats them as one line.
 */
#include "load/figures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvid::load {

namespace {

double rank(const std::vector<double>& sorted, double fraction) {
  // For 4 samples, 0.99 gives ceil(3.96) = 4, so index 3. The vector must not be empty, or the
  // clamp's bounds would cross.
  const auto position = static_cast<std::size_t>(std::ceil(fraction * sorted.size()));
  return sorted[std::clamp<std::size_t>(position, 1, sorted.size()) - 1];
}

}  // namespace

DelaySummary summarize(std::vector<double> samples_ms) {
  DelaySummary summary;
  summary.samples = samples_ms.size();
  if (samples_ms.empty())
    return summary;
  std::sort(samples_ms.begin(), samples_ms.end());
  summary.median_ms = rank(samples_ms, 0.5);
  summary.p99_ms = rank(samples_ms, 0.99);
  summary.max_ms = samples_ms.back();
  return summary;
}

std::string describe(const DelaySummary& summary) {
  char line[160];
  std::snprintf(line, sizeof line, "median %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)",
                summary.median_ms, summary.p99_ms, summary.max_ms, summary.samples);
  return line;
}

}  // namespace corvid::load
