/*
 * Passes a cancellation down a tree of shared states and calls the watches linked into each. A
 * state holds its children weakly and its parent strongly, so dropped contexts can be freed while
 * the chain above a live one stays whole. Each state's mutex orders registration against the walk
 * that cancels.
 */
#include "internal/domain/context.h"

#include <algorithm>
#include <utility>

namespace tolvane::domain {

void Context::CancelState::Cancel() {
  if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::shared_ptr<CancelState>> ended;
  {
    std::lock_guard lock(mu);
    for (ContextWatch* w = watches; w != nullptr; w = w->next_) w->fireOnce();
    for (const auto& weak : children) {
      if (auto child = weak.lock()) ended.push_back(std::move(child));
    }
    children.clear();
  }
  // Runs after mu is released, so a parent's lock is not held while a child's is taken; `ended`
  // keeps the children alive until then.
  for (const auto& child : ended) child->Cancel();
}

Context Context::WithCancel() const {
  Context c = *this;
  c.cancel_ = std::make_shared<CancelState>();
  if (!cancel_) return c;
  c.cancel_->parent = cancel_;
  // Cancel sets the flag before it takes this lock, so a new child is either listed in time for
  // its walk or sees the flag here and starts out cancelled.
  std::lock_guard lock(cancel_->mu);
  if (cancel_->cancelled.load(std::memory_order_acquire)) {
    c.cancel_->cancelled.store(true, std::memory_order_release);
    return c;
  }
  auto& children = cancel_->children;
  // Contexts derived and dropped since are forgotten before the list grows.
  if (children.size() == children.capacity()) {
    std::erase_if(children, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
  }
  children.push_back(c.cancel_);
  return c;
}

void Context::Cancel() const {
  if (cancel_) cancel_->Cancel();
}

ContextWatch::ContextWatch(const Context& ctx, std::function<void()> fire)
    : fire_(std::move(fire)), state_(ctx.cancel_) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    next_ = state_->watches;
    if (next_ != nullptr) next_->prev_ = this;
    state_->watches = this;
  }
  if (ctx.deadline_) deadline_ = ctx.clock().At(*ctx.deadline_, [this] { fireOnce(); });
}

void ContextWatch::fireOnce() {
  if (!fired_.exchange(true, std::memory_order_acq_rel)) fire_();
}

ContextWatch::~ContextWatch() {
  // Each step waits for a call of fire_ in progress through it.
  deadline_.reset();
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    state_->watches = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

}  // namespace tolvane::domain
