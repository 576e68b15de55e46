/*
 * Keeps metric families in a registry and renders them as text on request. Registration fixes a
 * family's label values, which map to a dense series index; updates then add to the calling
 * thread's block of cells at that index without taking the registry's lock. A scrape takes the
 * lock, sums the blocks, turns indices back into label values and runs the read callbacks. Names
 * registered twice and unknown label values end the process. Label values not known beforehand get
 * numbered slots from a separate, capped table.
 */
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

// Relaxed order is enough here, as threads need only different numbers and no other data hangs on
// them.
std::atomic<size_t> next_shard{0};

// A fault of the code that registers or looks up metrics: stops the start.
[[noreturn]] void fatal(std::string_view what, std::string_view name) {
  // The views need not end in a null byte, so each is printed with its length as the precision.
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// Pairs names with values by position and stops at the shorter list, so a surplus on either side
// is dropped.
std::vector<prometheus::ClientMetric::Label> labelsOf(const std::vector<std::string>& names,
                                                      const std::vector<std::string_view>& values) {
  std::vector<prometheus::ClientMetric::Label> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out.push_back({names[i], std::string(values[i])});
  }
  return out;
}

// The index of the series with `values` in `family`'s `space`; aborts the
// start for a value outside its labels.
size_t seriesOf(const SeriesSpace& space, std::initializer_list<std::string_view> values,
                std::string_view family) {
  const size_t i = space.Index(values);
  if (i == space.Size()) fatal("no such series", family);
  return i;
}

std::vector<std::string> namesOf(const SeriesSpace& space) {
  std::vector<std::string> out;
  for (const auto& l : space.Labels()) out.push_back(l.Name);
  return out;
}

// Turns each value a callback sets into one exported sample. It holds references to the names and
// the output, so it must not be kept beyond the read that made it.
class CollectSink final : public GaugeSink {
 public:
  CollectSink(const std::vector<std::string>& names, bool counter,
              std::vector<prometheus::ClientMetric>& out)
      : names_(names), counter_(counter), out_(out) {}
  // metrics::GaugeSink
  void Set(std::initializer_list<std::string_view> values, double v) override {
    prometheus::ClientMetric m;
    m.label = labelsOf(names_, std::vector<std::string_view>(values));
    // The value must go into the member that matches the family's exported type.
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

// Values a callback reports at each scrape, exported as a gauge or a counter.
class ReadFamily final : public Family {
 public:
  ReadFamily(std::string name, std::string help, std::vector<std::string> label_names,
             GaugeRead read, bool counter)
      : Family(std::move(name), std::move(help)),
        label_names_(std::move(label_names)),
        read_(std::move(read)),
        counter_(counter) {}
  bool Counter() const { return counter_; }
  // Adds what the callback reports now to `out`.
  void Read(std::vector<prometheus::ClientMetric>& out) const {
    CollectSink sink(label_names_, counter_, out);
    // Runs while Scrape holds the registry's lock, so a callback must not register a family or
    // scrape the same registry: the mutex is not recursive.
    read_(sink);
  }

 private:
  std::vector<std::string> label_names_;
  GaugeRead read_;
  bool counter_;
};

}  // namespace

size_t ThreadShard() {
  // The 65th thread draws number 64 and shares shard 0 with the first, which is why cells stay
  // atomic.
  thread_local const size_t shard = next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// Rounds up to whole lines of eight cells, so that two shards never share one: 9 series take 16
// cells per block.
Cells::Cells(size_t series) : stride_((series + 7) / 8 * 8) {
  // A label without values leaves no series; one line per block still keeps lines_[0] valid below.
  if (stride_ == 0) stride_ = 8;
  const size_t lines = kShards * stride_ / 8;
  lines_ = std::make_unique<Line[]>(lines);
  // Cell i of shard s lies at s * stride_ + i from here.
  cells_ = &lines_[0].v[0];
  for (size_t i = 0; i < lines; ++i) {
    for (auto& c : lines_[i].v) c.store(0, std::memory_order_relaxed);
  }
}

// Shards are read one after another while writers go on, so the result is not a snapshot of one
// instant. A lone shard may hold a wrapped value: +1 in one and -1 in another sum to 0.
uint64_t Cells::Sum(size_t i) const {
  uint64_t sum = 0;
  for (size_t s = 0; s < kShards; ++s)
    sum += cells_[s * stride_ + i].load(std::memory_order_relaxed);
  return sum;
}

SeriesSpace::SeriesSpace(std::vector<Label> labels) : labels_(std::move(labels)) {
  strides_.resize(labels_.size());
  // Runs from the last label to the first, so the last gets stride 1. Labels with 2 and 3 values
  // get strides 3 and 1 and 6 series; without labels there is one series.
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
  // A wrong number of values is answered like an unknown value.
  if (values.size() != labels_.size()) return size_;
  size_t index = 0;
  for (size_t l = 0; l < labels_.size(); ++l) {
    const size_t v = ValueIndex(l, values[l]);
    if (v == labels_[l].Values.size()) return size_;
    // With strides 3 and 1, value indices 1 and 2 give series 5.
    index += v * strides_[l];
  }
  return index;
}

size_t SeriesSpace::Index(std::initializer_list<std::string_view> values) const {
  return Index(std::vector<std::string_view>(values));
}

// Checks nothing: the caller must pass one index per label, each within its values. With 2 and 3
// values, {0, 4} would silently give 4, the series of {1, 1}.
size_t SeriesSpace::Compose(std::initializer_list<size_t> value_indices) const {
  size_t index = 0;
  size_t l = 0;
  for (size_t v : value_indices) index += v * strides_[l++];
  return index;
}

// Undoes Index: with strides 3 and 1, series 5 gives 5 / 3 % 2 = 1 and 5 / 1 % 3 = 2. The views
// point into labels_, so they must not outlive this space.
std::vector<std::string_view> SeriesSpace::ValuesOf(size_t i) const {
  std::vector<std::string_view> out;
  out.reserve(labels_.size());
  for (size_t l = 0; l < labels_.size(); ++l) {
    out.emplace_back(labels_[l].Values[(i / strides_[l]) % labels_[l].Values.size()]);
  }
  return out;
}

// The cells and the declared flags are sized from space_, so it must stay declared before them in
// the class.
CounterFamily::CounterFamily(std::string name, std::string help, std::vector<Label> labels,
                             ExportZero zero, bool up_down)
    : Family(std::move(name), std::move(help)),
      space_(std::move(labels)),
      cells_(space_.Size()),
      zero_(zero),
      up_down_(up_down),
      declared_(space_.Size(), false) {}

size_t CounterFamily::Series(std::initializer_list<std::string_view> values) const {
  return seriesOf(space_, values, Name());
}

// A series owns a run of cells: one per bound, one for +Inf, one for the sum. With 14 bounds that
// is 16 cells, the sum in cell 15. The sizes build on each other, so space_, bounds_, block_ and
// cells_ must stay declared in that order.
HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<Label> labels,
                                 std::vector<double> bounds_seconds)
    : Family(std::move(name), std::move(help)),
      space_(std::move(labels)),
      bounds_(std::move(bounds_seconds)),
      block_(bounds_.size() + 2),
      cells_(space_.Size() * block_) {
  // Bounds are rounded to whole nanoseconds, 0.0005 to 500000, so Observe compares integers. They
  // must ascend, since it stops at the first bound that is not exceeded.
  for (double b : bounds_) bounds_ns_.push_back(static_cast<uint64_t>(std::llround(b * 1e9)));
}

size_t HistogramFamily::Series(std::initializer_list<std::string_view> values) const {
  return seriesOf(space_, values, Name());
}

std::vector<uint64_t> HistogramFamily::Buckets(size_t series) const {
  // One more than the bounds, for +Inf; the sum cell behind it is left out.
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

Registry::Registry() = default;
Registry::~Registry() = default;

// The name check and the insertion happen under one lock, so two threads can't both register the
// same name.
template <typename F, typename... Args>
F& Registry::add(std::string name, Args&&... args) {
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f->Name() == name) fatal("registered twice", name);
  }
  auto f = std::make_unique<F>(std::move(name), std::forward<Args>(args)...);
  // The reference is to the heap object, so it stays valid when the vector grows or moves its
  // pointers.
  F& ref = *f;
  families_.push_back(std::move(f));
  return ref;
}

CounterFamily& Registry::Counter(std::string name, std::string help, std::vector<Label> labels,
                                 ExportZero zero) {
  return add<CounterFamily>(std::move(name), std::move(help), std::move(labels), zero, false);
}

// Zero is exported without exception here, as a count that has come back down to 0 is a reading in
// itself.
CounterFamily& Registry::UpDown(std::string name, std::string help, std::vector<Label> labels) {
  return add<CounterFamily>(std::move(name), std::move(help), std::move(labels),
                            ExportZero::kAlways, true);
}

HistogramFamily& Registry::Histogram(std::string name, std::string help, std::vector<Label> labels,
                                     std::vector<double> bounds_seconds) {
  return add<HistogramFamily>(std::move(name), std::move(help), std::move(labels),
                              std::move(bounds_seconds));
}

void Registry::Gauge(std::string name, std::string help, std::vector<std::string> label_names,
                     GaugeRead read) {
  add<ReadFamily>(std::move(name), std::move(help), std::move(label_names), std::move(read), false);
}

void Registry::CounterRead(std::string name, std::string help, std::vector<std::string> label_names,
                           GaugeRead read) {
  add<ReadFamily>(std::move(name), std::move(help), std::move(label_names), std::move(read), true);
}

// Holds the lock throughout, so registrations wait for a running scrape, callbacks included.
// Updates to cells don't take it and may land midway.
std::string Registry::Scrape() const {
  std::vector<prometheus::MetricFamily> out;
  std::lock_guard lock(mu_);
  out.reserve(families_.size());
  for (const auto& family : families_) {
    const Family* f = family.get();
    prometheus::MetricFamily mf;
    mf.name = f->Name();
    mf.help = f->Help();
    // The family's concrete type decides how its samples are gathered, so a new kind of family
    // needs a branch of its own here.
    if (const auto* g = dynamic_cast<const ReadFamily*>(f); g != nullptr) {
      mf.type = g->Counter() ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
      g->Read(mf.metric);
    } else if (const auto* c = dynamic_cast<const CounterFamily*>(f); c != nullptr) {
      mf.type = c->UpDown() ? prometheus::MetricType::Gauge : prometheus::MetricType::Counter;
      const auto names = namesOf(c->Space());
      for (size_t i = 0; i < c->Space().Size(); ++i) {
        const uint64_t v = c->Value(i);
        if (!c->Shown(i, v)) continue;
        prometheus::ClientMetric m;
        m.label = labelsOf(names, c->Space().ValuesOf(i));
        if (c->UpDown()) {
          // The signed cast comes first: a sum of all one bits is -1, while a direct conversion
          // would give about 1.8e19.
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
          // The format wants running totals: cells 3, 2, 1 become 3, 5, 6.
          cumulative += buckets[b];
          prometheus::ClientMetric::Bucket bucket;
          bucket.cumulative_count = cumulative;
          bucket.upper_bound =
              b < h->Bounds().size() ? h->Bounds()[b] : std::numeric_limits<double>::infinity();
          m.histogram.bucket.push_back(bucket);
        }
        // Taken from the buckets just read, so the count equals the +Inf bucket even while
        // observations arrive.
        m.histogram.sample_count = cumulative;
        // Read after the buckets, so the sum may include an observation the count lacks.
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
  // Never deleted, so threads still counting while the process exits don't reach a destroyed
  // registry.
  static Registry* registry = new Registry();
  return *registry;
}

BoundedLabel::BoundedLabel(size_t max)
    : max_(max), slots_(std::make_unique<std::atomic<const std::string*>[]>(max)) {
  for (size_t i = 0; i < max_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

// Needs all other use to have ended. Slots not taken are null, which delete ignores.
BoundedLabel::~BoundedLabel() {
  for (size_t i = 0; i < max_; ++i) delete slots_[i].load(std::memory_order_relaxed);
}

// Searches without the lock first, then again under it before taking a slot. Slots are filled in
// order and neither changed nor freed before destruction, so an index once returned keeps its
// value.
size_t BoundedLabel::Slot(std::string_view v) {
  // Pairs with the release store of taken_ below: slots under n are seen filled, so none is null.
  size_t n = taken_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    if (*slots_[i].load(std::memory_order_acquire) == v) return i;
  }
  // A full table never frees a slot, so an unknown value can be answered without the lock.
  if (n == max_) return max_;
  std::lock_guard lock(mu_);
  // Another thread may have added this very value since the first search; without a second look it
  // would get two slots.
  n = taken_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    if (*slots_[i].load(std::memory_order_relaxed) == v) return i;
  }
  if (n == max_) return max_;
  slots_[n].store(new std::string(v), std::memory_order_release);
  // Raised only after the slot is filled, or a reader could dereference a null pointer.
  taken_.store(n + 1, std::memory_order_release);
  return n;
}

// Copies the values counted at the load; slots taken during the loop are left for the next call.
// "other" is not added, so the caller must handle index max itself.
std::vector<std::string> BoundedLabel::Taken() const {
  std::vector<std::string> out;
  const size_t n = taken_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) out.push_back(*slots_[i].load(std::memory_order_acquire));
  return out;
}

}  // namespace tolvane::platform::metrics
