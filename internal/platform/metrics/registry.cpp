#include "internal/platform/metrics/registry.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <utility>

namespace tolvane::platform::metrics {
namespace {

std::atomic<size_t> next_shard{0};

// A fault of the code that registers or looks up metrics: stops the start.
[[noreturn]] void fatal(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

std::vector<prometheus::ClientMetric::Label> labelsOf(const std::vector<std::string>& names,
                                                      const std::vector<std::string_view>& values) {
  std::vector<prometheus::ClientMetric::Label> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out.push_back({names[i], std::string(values[i])});
  }
  return out;
}

std::vector<std::string> namesOf(const SeriesSpace& space) {
  std::vector<std::string> out;
  for (const auto& l : space.Labels()) out.push_back(l.Name);
  return out;
}

class CollectSink final : public GaugeSink {
 public:
  CollectSink(const std::vector<std::string>& names, bool counter,
              std::vector<prometheus::ClientMetric>& out)
      : names_(names), counter_(counter), out_(out) {}
  // metrics::GaugeSink
  void Set(std::initializer_list<std::string_view> values, double v) override {
    prometheus::ClientMetric m;
    m.label = labelsOf(names_, std::vector<std::string_view>(values));
    if (counter_) {
      m.counter.value = v;
    } else {
      m.gauge.value = v;
    }
    out_.push_back(std::move(m));
  }

 private:
  const std::vector<std::string>& names_;
  bool counter_;
  std::vector<prometheus::ClientMetric>& out_;
};

}  // namespace

size_t ThreadShard() {
  thread_local const size_t shard = next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

Cells::Cells(size_t series) : size_(series), stride_((series + 7) / 8 * 8) {
  if (stride_ == 0) stride_ = 8;
  const size_t lines = kShards * stride_ / 8;
  lines_ = std::make_unique<Line[]>(lines);
  cells_ = &lines_[0].v[0];
  for (size_t i = 0; i < lines; ++i) {
    for (auto& c : lines_[i].v) c.store(0, std::memory_order_relaxed);
  }
}

uint64_t Cells::Sum(size_t i) const {
  uint64_t sum = 0;
  for (size_t s = 0; s < kShards; ++s)
    sum += cells_[s * stride_ + i].load(std::memory_order_relaxed);
  return sum;
}

SeriesSpace::SeriesSpace(std::vector<Label> labels) : labels_(std::move(labels)) {
  strides_.resize(labels_.size());
  for (size_t i = labels_.size(); i-- > 0;) {
    strides_[i] = size_;
    size_ *= labels_[i].Values.size();
  }
}

size_t SeriesSpace::ValueIndex(size_t label, std::string_view v) const {
  const auto& values = labels_[label].Values;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == v) return i;
  }
  return values.size();
}

size_t SeriesSpace::Index(const std::vector<std::string_view>& values) const {
  if (values.size() != labels_.size()) return size_;
  size_t index = 0;
  for (size_t l = 0; l < labels_.size(); ++l) {
    const size_t v = ValueIndex(l, values[l]);
    if (v == labels_[l].Values.size()) return size_;
    index += v * strides_[l];
  }
  return index;
}

size_t SeriesSpace::Index(std::initializer_list<std::string_view> values) const {
  return Index(std::vector<std::string_view>(values));
}

size_t SeriesSpace::Compose(std::initializer_list<size_t> value_indices) const {
  size_t index = 0;
  size_t l = 0;
  for (size_t v : value_indices) index += v * strides_[l++];
  return index;
}

std::vector<std::string_view> SeriesSpace::ValuesOf(size_t i) const {
  std::vector<std::string_view> out;
  out.reserve(labels_.size());
  for (size_t l = 0; l < labels_.size(); ++l) {
    out.emplace_back(labels_[l].Values[(i / strides_[l]) % labels_[l].Values.size()]);
  }
  return out;
}

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<Label> labels,
                             ExportZero zero, bool up_down)
    : Family(std::move(name), std::move(help)),
      space_(std::move(labels)),
      cells_(space_.Size()),
      zero_(zero),
      up_down_(up_down),
      declared_(space_.Size(), false) {}

size_t CounterFamily::Series(std::initializer_list<std::string_view> values) const {
  const size_t i = space_.Index(values);
  if (i == space_.Size()) fatal("no such series", Name());
  return i;
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<Label> labels,
                                 std::vector<double> bounds_seconds)
    : Family(std::move(name), std::move(help)),
      space_(std::move(labels)),
      bounds_(std::move(bounds_seconds)),
      block_(bounds_.size() + 2),
      cells_(space_.Size() * block_) {
  for (double b : bounds_) bounds_ns_.push_back(static_cast<uint64_t>(std::llround(b * 1e9)));
}

size_t HistogramFamily::Series(std::initializer_list<std::string_view> values) const {
  const size_t i = space_.Index(values);
  if (i == space_.Size()) fatal("no such series", Name());
  return i;
}

std::vector<uint64_t> HistogramFamily::Buckets(size_t series) const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  for (size_t b = 0; b < out.size(); ++b) out[b] = cells_.Sum(series * block_ + b);
  return out;
}

uint64_t HistogramFamily::SumNanos(size_t series) const {
  return cells_.Sum(series * block_ + bounds_.size() + 1);
}

const std::vector<double>& DefaultDurationBuckets() {
  static const std::vector<double> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                               0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return kBuckets;
}

struct Registry::GaugeEntry {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  GaugeRead read;
  bool counter;
};

Registry::Registry() = default;
Registry::~Registry() = default;

void Registry::claim(const std::string& name) {
  for (const auto& n : names_) {
    if (n == name) fatal("registered twice", name);
  }
  names_.push_back(name);
}

CounterFamily& Registry::Counter(std::string name, std::string help, std::vector<Label> labels,
                                 ExportZero zero) {
  std::lock_guard lock(mu_);
  claim(name);
  auto f = std::make_unique<CounterFamily>(std::move(name), std::move(help), std::move(labels),
                                           zero, false);
  CounterFamily& ref = *f;
  order_.push_back(static_cast<long>(families_.size()));
  families_.push_back(std::move(f));
  return ref;
}

CounterFamily& Registry::UpDown(std::string name, std::string help, std::vector<Label> labels) {
  std::lock_guard lock(mu_);
  claim(name);
  auto f = std::make_unique<CounterFamily>(std::move(name), std::move(help), std::move(labels),
                                           ExportZero::kAlways, true);
  CounterFamily& ref = *f;
  order_.push_back(static_cast<long>(families_.size()));
  families_.push_back(std::move(f));
  return ref;
}

HistogramFamily& Registry::Histogram(std::string name, std::string help, std::vector<Label> labels,
                                     std::vector<double> bounds_seconds) {
  std::lock_guard lock(mu_);
  claim(name);
  auto f = std::make_unique<HistogramFamily>(std::move(name), std::move(help), std::move(labels),
                                             std::move(bounds_seconds));
  HistogramFamily& ref = *f;
  order_.push_back(static_cast<long>(families_.size()));
  families_.push_back(std::move(f));
  return ref;
}

void Registry::addRead(std::string name, std::string help, std::vector<std::string> label_names,
                       GaugeRead read, bool counter) {
  std::lock_guard lock(mu_);
  claim(name);
  order_.push_back(-1 - static_cast<long>(gauges_.size()));
  gauges_.push_back(std::make_unique<GaugeEntry>(GaugeEntry{
      std::move(name), std::move(help), std::move(label_names), std::move(read), counter}));
}

void Registry::Gauge(std::string name, std::string help, std::vector<std::string> label_names,
                     GaugeRead read) {
  addRead(std::move(name), std::move(help), std::move(label_names), std::move(read), false);
}

void Registry::CounterRead(std::string name, std::string help, std::vector<std::string> label_names,
                           GaugeRead read) {
  addRead(std::move(name), std::move(help), std::move(label_names), std::move(read), true);
}

std::string Registry::Scrape() const {
  std::vector<prometheus::MetricFamily> out;
  std::lock_guard lock(mu_);
  out.reserve(order_.size());
  for (long o : order_) {
    prometheus::MetricFamily mf;
    if (o < 0) {
      const GaugeEntry& g = *gauges_[static_cast<size_t>(-1 - o)];
      mf.name = g.name;
      mf.help = g.help;
      mf.type = g.counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
      CollectSink sink(g.label_names, g.counter, mf.metric);
      g.read(sink);
      out.push_back(std::move(mf));
      continue;
    }
    const Family* f = families_[static_cast<size_t>(o)].get();
    mf.name = f->Name();
    mf.help = f->Help();
    if (const auto* c = dynamic_cast<const CounterFamily*>(f); c != nullptr) {
      mf.type = c->UpDown() ? prometheus::MetricType::Gauge : prometheus::MetricType::Counter;
      const auto names = namesOf(c->Space());
      for (size_t i = 0; i < c->Space().Size(); ++i) {
        const uint64_t v = c->Value(i);
        if (!c->Shown(i, v)) continue;
        prometheus::ClientMetric m;
        m.label = labelsOf(names, c->Space().ValuesOf(i));
        if (c->UpDown()) {
          m.gauge.value = static_cast<double>(static_cast<int64_t>(v));
        } else {
          m.counter.value = static_cast<double>(v);
        }
        mf.metric.push_back(std::move(m));
      }
    } else if (const auto* h = dynamic_cast<const HistogramFamily*>(f); h != nullptr) {
      mf.type = prometheus::MetricType::Histogram;
      const auto names = namesOf(h->Space());
      for (size_t i = 0; i < h->Space().Size(); ++i) {
        prometheus::ClientMetric m;
        m.label = labelsOf(names, h->Space().ValuesOf(i));
        const auto buckets = h->Buckets(i);
        uint64_t cumulative = 0;
        for (size_t b = 0; b < buckets.size(); ++b) {
          cumulative += buckets[b];
          prometheus::ClientMetric::Bucket bucket;
          bucket.cumulative_count = cumulative;
          bucket.upper_bound =
              b < h->Bounds().size() ? h->Bounds()[b] : std::numeric_limits<double>::infinity();
          m.histogram.bucket.push_back(bucket);
        }
        m.histogram.sample_count = cumulative;
        m.histogram.sample_sum = static_cast<double>(h->SumNanos(i)) / 1e9;
        mf.metric.push_back(std::move(m));
      }
    }
    out.push_back(std::move(mf));
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out);
  return std::move(text).str();
}

Registry& Default() {
  static Registry* registry = new Registry();
  return *registry;
}

BoundedLabel::BoundedLabel(size_t max)
    : max_(max), slots_(std::make_unique<std::atomic<const std::string*>[]>(max)) {
  for (size_t i = 0; i < max_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

BoundedLabel::~BoundedLabel() {
  for (size_t i = 0; i < max_; ++i) delete slots_[i].load(std::memory_order_relaxed);
}

size_t BoundedLabel::Slot(std::string_view v) {
  size_t n = taken_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    if (*slots_[i].load(std::memory_order_acquire) == v) return i;
  }
  if (n == max_) return max_;
  std::lock_guard lock(mu_);
  n = taken_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    if (*slots_[i].load(std::memory_order_relaxed) == v) return i;
  }
  if (n == max_) return max_;
  slots_[n].store(new std::string(v), std::memory_order_release);
  taken_.store(n + 1, std::memory_order_release);
  return n;
}

std::vector<std::string> BoundedLabel::Taken() const {
  std::vector<std::string> out;
  const size_t n = taken_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) out.push_back(*slots_[i].load(std::memory_order_acquire));
  return out;
}

}  // namespace tolvane::platform::metrics
