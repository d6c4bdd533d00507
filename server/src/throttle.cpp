#include "throttle.hpp"

#include <algorithm>

namespace veltrun::server {

TokenBucket::TokenBucket(double rate, double burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

bool TokenBucket::take(Clock::time_point now, double amount) {
  if (rate_ <= 0) return true;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  if (tokens_ < amount) return false;
  tokens_ -= amount;
  return true;
}

bool TokenBucket::full(Clock::time_point now) const {
  return rate_ <= 0 || tokens_ + std::chrono::duration<double>(now - last_).count() * rate_ >= burst_;
}

bool KeyedBuckets::take(const std::string& key, Clock::time_point now) {
  if (rate_ <= 0) return true;
  auto it = buckets_.try_emplace(key, rate_, burst_, now).first;
  return it->second.take(now);
}

void KeyedBuckets::prune(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.full(now); });
}

bool WindowCounter::allows(const std::string& key, Clock::time_point now) const {
  auto it = windows_.find(key);
  return it == windows_.end() || now - it->second.start >= period_ || it->second.count < max_;
}

void WindowCounter::record(const std::string& key, Clock::time_point now) {
  Window& w = windows_[key];
  if (w.count == 0 || now - w.start >= period_) w = Window{now, 0};
  ++w.count;
}

void WindowCounter::prune(Clock::time_point now) {
  std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= period_; });
}

Clock::duration FailureThrottle::locked_for(const std::string& key, Clock::time_point now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.locked_until <= now) return Clock::duration::zero();
  return it->second.locked_until - now;
}

void FailureThrottle::record_failure(const std::string& key, Clock::time_point now) {
  Entry& e = entries_[key];
  e.failures = std::min(e.failures + 1, 62U);
  e.last_failure = now;
  // base * 2^(n-1) without overflowing: stop doubling once the cap is reached.
  Clock::duration delay = base_;
  for (unsigned i = 1; i < e.failures && delay < max_; ++i) delay *= 2;
  e.locked_until = now + std::min(delay, max_);
}

void FailureThrottle::record_success(const std::string& key) { entries_.erase(key); }

void FailureThrottle::prune(Clock::time_point now) {
  const auto quiet = std::max<Clock::duration>(std::chrono::hours(24), max_);
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_failure > quiet; });
}

}  // namespace veltrun::server
