// SPDX-License-Identifier: MIT
// Console reporting plus the ours-versus-baseline table shared by every benchmark program.
#include "support/Compare.h"

#include <benchmark/benchmark.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/Machine.h"

namespace vexlar_bench {
namespace {

// One argument's nanoseconds per iteration: the mean of its repetitions (or its one run), and
// where computed the best repetition (a statistic named "min") and the median; 0 for none.
struct Time {
  double mean = 0;
  double best = 0;
  double median = 0;

  // What the table compares first: the best repetition where the family computes it.
  double Headline() const { return best != 0 ? best : mean; }
};

// One family's times by argument, in the order the arguments first ran, so the table follows
// registration order rather than string order ("16" < "4096" < "1048576").
using FamilyTimes = std::vector<std::pair<std::string, Time>>;

// Console reporter that also keeps every run's real time per iteration for the closing table.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  explicit RecordingReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) Record(run);
  }

  const std::map<std::string, FamilyTimes>& times() const { return times_; }

 private:
  void Record(const Run& run) {
    if (run.error_occurred) return;
    // Single repetitions scatter around their mean, and the other aggregates (stddev, cv, BigO...)
    // are not times per iteration of one argument.
    double Time::*field = &Time::mean;
    if (run.run_type == Run::RT_Aggregate) {
      if (run.aggregate_unit != benchmark::kTime) return;
      if (run.aggregate_name == "min") {
        field = &Time::best;
      } else if (run.aggregate_name == "median") {
        field = &Time::median;
      } else if (run.aggregate_name != "mean") {
        return;
      }
    } else if (run.repetitions > 1) {
      return;
    }
    std::string argument = run.run_name.args.empty() ? "-" : run.run_name.args;
    // Different thread counts of one argument are different measurements, not repeats.
    if (!run.run_name.threads.empty()) argument += "/" + run.run_name.threads;
    const double nanoseconds =
        run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);

    FamilyTimes& family = times_[run.run_name.function_name];
    auto found = std::find_if(family.begin(), family.end(),
                              [&](const auto& entry) { return entry.first == argument; });
    if (found == family.end()) found = family.insert(family.end(), {argument, Time{}});
    found->second.*field = nanoseconds;
  }

  std::map<std::string, FamilyTimes> times_;
};

bool IsFalse(const std::string& value) {
  for (const char* word : {"false", "no", "off", "0", "f", "n"}) {
    if (strcasecmp(value.c_str(), word) == 0) return true;
  }
  return false;
}

// The library decides colour and tabular counters only for reporters it builds itself, and
// Initialize() consumes the flags, so they are read from argv before it runs.
benchmark::ConsoleReporter::OutputOptions ConsoleOptions(int argc, char** argv) {
  const char* term = std::getenv("TERM");
  bool color = isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
  bool tabular = false;
  const std::string color_flag = "--benchmark_color=";
  const std::string tabular_flag = "--benchmark_counters_tabular";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(color_flag, 0) == 0) {
      const std::string value = arg.substr(color_flag.size());
      if (value != "auto") color = !IsFalse(value);
    } else if (arg == tabular_flag) {
      tabular = true;
    } else if (arg.rfind(tabular_flag + "=", 0) == 0) {
      tabular = !IsFalse(arg.substr(tabular_flag.size() + 1));
    }
  }
  int options = benchmark::ConsoleReporter::OO_None;
  if (color) options |= benchmark::ConsoleReporter::OO_Color;
  if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
  return static_cast<benchmark::ConsoleReporter::OutputOptions>(options);
}

std::string Fixed(double value, int digits, bool sign) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(digits) << (sign ? std::showpos : std::noshowpos)
       << value;
  return text.str();
}

constexpr size_t kColumns = 6;
using Row = std::array<std::string, kColumns>;

void PrintTable(std::ostream& out, const std::vector<Pair>& pairs,
                const std::map<std::string, FamilyTimes>& times) {
  out << "\nratio (baseline time / ours; >= 1 means ours is as fast): of the best repetitions "
         "where "
         "the family reports them (else of the means), and of the medians\n";
  for (const Pair& pair : pairs) {
    out << pair.ours << " vs " << pair.baseline << "\n";
    std::vector<Row> rows = {
        {"arg", "ours ns/op", "baseline ns/op", "ratio", "median ratio", "ours-baseline ns"}};
    const auto ours = times.find(pair.ours);
    const auto baseline = times.find(pair.baseline);
    if (ours != times.end() && baseline != times.end()) {
      for (const auto& ours_entry : ours->second) {
        const std::string& argument = ours_entry.first;
        const Time& ours_time = ours_entry.second;
        const auto match = std::find_if(baseline->second.begin(), baseline->second.end(),
                                        [&](const auto& entry) { return entry.first == argument; });
        if (match == baseline->second.end()) continue;
        const Time& baseline_time = match->second;
        // Only the same statistic on both sides is compared.
        const bool bests = ours_time.best != 0 && baseline_time.best != 0;
        const double ours_ns = bests ? ours_time.best : ours_time.mean;
        const double baseline_ns = bests ? baseline_time.best : baseline_time.mean;
        if (ours_ns == 0 || baseline_ns == 0) continue;
        const bool medians = ours_time.median != 0 && baseline_time.median != 0;
        rows.push_back({argument, Fixed(ours_ns, 2, false), Fixed(baseline_ns, 2, false),
                        Fixed(baseline_ns / ours_ns, 3, false),
                        medians ? Fixed(baseline_time.median / ours_time.median, 3, false) : "-",
                        Fixed(ours_ns - baseline_ns, 2, true)});
      }
    }
    if (rows.size() == 1) {
      // A misspelt family name or a --benchmark_filter that hides one side lands here.
      out << "  (no argument ran for both)\n";
      continue;
    }
    std::array<size_t, kColumns> widths{};
    for (const Row& row : rows) {
      for (size_t column = 0; column < kColumns; ++column) {
        widths[column] = std::max(widths[column], row[column].size());
      }
    }
    for (const Row& row : rows) {
      out << "  " << std::left << std::setw(static_cast<int>(widths[0])) << row[0] << std::right;
      for (size_t column = 1; column < kColumns; ++column) {
        out << "  " << std::setw(static_cast<int>(widths[column])) << row[column];
      }
      out << "\n";
    }
  }
  out << std::flush;
}

}  // namespace

int Main(int argc, char** argv, const std::vector<Pair>& pairs) {
  RecordingReporter reporter(ConsoleOptions(argc, argv));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Nothing ran under --benchmark_list_tests or a filter matching nothing; a table of empty
  // pairs would only add noise.
  if (!reporter.times().empty()) {
    PrintMachineFigures(std::cout);
    PrintTable(std::cout, pairs, reporter.times());
  }
  benchmark::Shutdown();
  return 0;
}

double Best(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

}  // namespace vexlar_bench
