#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Order statistics of measured delays, for the report of a load run.
namespace corvid::load {

struct DelaySummary {
  std::size_t samples = 0;
  double median_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

// Nearest-rank median and 99th percentile.
DelaySummary summarize(std::vector<double> samples_ms);
std::string describe(const DelaySummary& summary);

}  // namespace corvid::load
