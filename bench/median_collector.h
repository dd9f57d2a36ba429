// A Google Benchmark reporter that prints the usual table and keeps each benchmark's median:
// its real time in nanoseconds whatever the benchmark's unit, and its counters (such as
// bytes_per_second or items_per_second). Single-threaded, like the benchmark runner.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace vorbix::bench {

class MedianCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const std::string name = run.run_name.function_name;
      ns_[name] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      for (const auto& [counter, value] : run.counters) counters_[name][counter] = value.value;
    }
  }
  // 0 for a benchmark that did not run (filtered out).
  double ns(const std::string& name) const {
    const auto it = ns_.find(name);
    return it == ns_.end() ? 0.0 : it->second;
  }
  double counter(const std::string& name, const std::string& counter) const {
    const auto it = counters_.find(name);
    if (it == counters_.end()) return 0.0;
    const auto value = it->second.find(counter);
    return value == it->second.end() ? 0.0 : value->second;
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace vorbix::bench
