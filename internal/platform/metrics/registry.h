// The metrics registry: counter, up-down and histogram families whose series
// are fixed when the family is registered, kept in per-thread cells (one
// cache-line-separated block of cells per shard of threads) and summed only
// when /metrics is scraped; gauges read by a callback at scrape time; and the
// exposition in the Prometheus text format (version 0.0.4), written by
// prometheus-cpp's serializer. An update on the request path is one relaxed
// add to a cell that, as a rule, only the calling thread touches.
//
// Registering a family is one line at assembly time, on the registry the
// assembly serves (App::Metrics(); metrics::Default() in the process). A
// layer that sees platform counts on the request path itself:
//
//   auto& fallbacks = registry.Counter("tolvane_ratelimit_fallbacks_total",
//                                      "Local decisions while Redis was away.");
//   ...
//   fallbacks.Add(0);  // with labels: keep the index of Series({...}), add to it
//
// A layer below platform (a store, a service) keeps an atomic count of its
// own behind a read accessor, and the assembly publishes it:
//
//   registry.CounterRead("tolvane_retention_deletions_total", "Rows deleted.", {},
//                        [&job](metrics::GaugeSink& s) { s.Set({}, job.Deleted()); });
//
// Every series of a family is exported from the start, at 0, unless the
// family is registered with ExportZero::kOnlyWhenSeen (then a series appears
// once it has counted something).
//
// In a build configured with -DTOLVANE_METRICS=OFF, kEnabled is false: the
// updates on the request path compile to nothing (their families stay at 0)
// and the scrape still holds what is read at scrape time (stores, pool,
// process, build).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform::metrics {

#ifdef TOLVANE_METRICS_OFF
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif

// How many blocks of cells a family keeps; threads take them in turn, so up
// to this many threads update without sharing a cache line.
inline constexpr size_t kShards = 64;

// The shard of the calling thread, fixed for its life.
size_t ThreadShard();

// One label of a family and every value it can take.
struct Label {
  std::string Name;
  std::vector<std::string> Values;
};

enum class ExportZero { kAlways, kOnlyWhenSeen };

// Cells for `series` values in each of kShards blocks, each block starting on
// a cache line of its own.
class Cells {
 public:
  explicit Cells(size_t series);
  void Add(size_t i, uint64_t n) {
    cells_[ThreadShard() * stride_ + i].fetch_add(n, std::memory_order_relaxed);
  }
  // The sum over every shard (wrapping, so that up-down counts come out signed).
  uint64_t Sum(size_t i) const;

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> v[8];
  };
  size_t stride_;  // cells per block, a multiple of 8
  std::unique_ptr<Line[]> lines_;
  std::atomic<uint64_t>* cells_;
};

// The series of a family: the product of its labels' values, the first label
// varying slowest.
class SeriesSpace {
 public:
  explicit SeriesSpace(std::vector<Label> labels);
  size_t Size() const { return size_; }
  // The index of the series with these values (one per label, in order);
  // Size() when one is not among its label's values. Not for the hot path:
  // look it up once and keep it.
  size_t Index(std::initializer_list<std::string_view> values) const;
  size_t Index(const std::vector<std::string_view>& values) const;
  // The index of value `v` of label `label`, or its count of values.
  size_t ValueIndex(size_t label, std::string_view v) const;
  // The series index from one value index per label.
  size_t Compose(std::initializer_list<size_t> value_indices) const;
  const std::vector<Label>& Labels() const { return labels_; }
  // The label values of series `i`.
  std::vector<std::string_view> ValuesOf(size_t i) const;

 private:
  std::vector<Label> labels_;
  std::vector<size_t> strides_;
  size_t size_ = 1;
};

class Family {
 public:
  virtual ~Family() = default;
  Family(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }

 private:
  std::string name_;
  std::string help_;
};

// Monotonic counts (exported as a counter) or counts that go up and down
// (exported as a gauge).
class CounterFamily final : public Family {
 public:
  CounterFamily(std::string name, std::string help, std::vector<Label> labels, ExportZero zero,
                bool up_down);
  // The index of a series (see SeriesSpace::Index); aborts the start for a
  // value outside the family's labels, which is a fault of the code.
  size_t Series(std::initializer_list<std::string_view> values) const;
  const SeriesSpace& Space() const { return space_; }
  void Add(size_t series, uint64_t n = 1) {
    if constexpr (kEnabled) cells_.Add(series, n);
  }
  void Sub(size_t series, uint64_t n = 1) {
    if constexpr (kEnabled) cells_.Add(series, ~n + 1);
  }
  uint64_t Value(size_t series) const { return cells_.Sum(series); }
  // Exports `series` from now on even at 0, in a family registered with
  // kOnlyWhenSeen. At assembly only, before the first scrape.
  void Declare(size_t series) { declared_[series] = true; }
  // Whether the scrape shows `series` at `value`.
  bool Shown(size_t series, uint64_t value) const {
    return value != 0 || zero_ == ExportZero::kAlways || declared_[series];
  }
  bool UpDown() const { return up_down_; }

 private:
  SeriesSpace space_;
  Cells cells_;
  ExportZero zero_;
  bool up_down_;
  std::vector<bool> declared_;
};

// Durations in buckets with upper bounds in seconds (+Inf added), the sum
// kept in nanoseconds.
class HistogramFamily final : public Family {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<Label> labels,
                  std::vector<double> bounds_seconds);
  size_t Series(std::initializer_list<std::string_view> values) const;
  const SeriesSpace& Space() const { return space_; }
  void Observe(size_t series, std::chrono::nanoseconds d) {
    if constexpr (kEnabled) {
      const uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
      size_t b = 0;
      while (b < bounds_ns_.size() && ns > bounds_ns_[b]) ++b;
      const size_t base = series * block_;
      cells_.Add(base + b, 1);
      cells_.Add(base + bounds_ns_.size() + 1, ns);
    }
  }
  const std::vector<double>& Bounds() const { return bounds_; }
  // Per bucket (the last is +Inf), not cumulative.
  std::vector<uint64_t> Buckets(size_t series) const;
  uint64_t SumNanos(size_t series) const;

 private:
  SeriesSpace space_;
  std::vector<double> bounds_;
  std::vector<uint64_t> bounds_ns_;
  size_t block_;  // cells per series: buckets, +Inf, sum
  Cells cells_;
};

// What a gauge callback reports: one value per series it knows now.
class GaugeSink {
 public:
  virtual ~GaugeSink() = default;
  // `values` one per label of the gauge, in order.
  virtual void Set(std::initializer_list<std::string_view> values, double v) = 0;
};
using GaugeRead = std::function<void(GaugeSink&)>;

// The buckets of latencies measured here, in seconds.
const std::vector<double>& DefaultDurationBuckets();

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each returns the family, which lives as long as the registry. A name
  // registered twice is a fault of the code and aborts the start.
  CounterFamily& Counter(std::string name, std::string help, std::vector<Label> labels = {},
                         ExportZero zero = ExportZero::kAlways);
  CounterFamily& UpDown(std::string name, std::string help, std::vector<Label> labels = {});
  HistogramFamily& Histogram(std::string name, std::string help, std::vector<Label> labels = {},
                             std::vector<double> bounds_seconds = DefaultDurationBuckets());
  // A gauge whose values `read` reports at each scrape (from the scraping
  // thread; it must be thread-safe and quick).
  void Gauge(std::string name, std::string help, std::vector<std::string> label_names,
             GaugeRead read);
  // The same, exported as a counter: for counts whose series are only known
  // as they come (a bounded label), kept by the caller in Cells.
  void CounterRead(std::string name, std::string help, std::vector<std::string> label_names,
                   GaugeRead read);

  // The text exposition of every family, in the order registered.
  std::string Scrape() const;

 private:
  // Makes a family of kind F from `name` and `args`, after the ones
  // registered before it; aborts when the name is taken.
  template <typename F, typename... Args>
  F& add(std::string name, Args&&... args);

  mutable std::mutex mu_;
  // Every family, in the order registered.
  std::vector<std::unique_ptr<Family>> families_;
};

// The process's registry.
Registry& Default();

// Values from outside (channels) as a bounded label: the first `max` distinct
// values seen get a slot each, every later one the slot "other". Lookups of a
// value already seen take no lock.
class BoundedLabel {
 public:
  static constexpr std::string_view kOther = "other";
  explicit BoundedLabel(size_t max);
  ~BoundedLabel();
  // The slot of `v`: 0..max-1, or max for "other".
  size_t Slot(std::string_view v);
  size_t Max() const { return max_; }
  // The value of each slot taken so far, in slot order.
  std::vector<std::string> Taken() const;

 private:
  size_t max_;
  std::unique_ptr<std::atomic<const std::string*>[]> slots_;
  std::atomic<size_t> taken_{0};
  std::mutex mu_;
};

}  // namespace tolvane::platform::metrics
