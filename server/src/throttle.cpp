#include "throttle.hpp"

#include <algorithm>

namespace veltrun::server {

bool TokenBucket::take(const RateLimit& limit, Clock::time_point now, double amount) {
  if (limit.rate <= 0) return true;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(limit.burst, tokens_ + elapsed * limit.rate);
  if (tokens_ < amount) return false;
  tokens_ -= amount;
  return true;
}

void TokenBucket::give_back(const RateLimit& limit, double amount) {
  if (limit.rate > 0) tokens_ = std::min(limit.burst, tokens_ + amount);
}

bool TokenBucket::full(const RateLimit& limit, Clock::time_point now) const {
  return limit.rate <= 0 || tokens_ + std::chrono::duration<double>(now - last_).count() * limit.rate >= limit.burst;
}

bool KeyedBuckets::take(const std::string& key, Clock::time_point now) {
  if (limit_.rate <= 0) return true;
  auto it = buckets_.try_emplace(key, limit_, now).first;
  return it->second.take(limit_, now);
}

void KeyedBuckets::prune(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.full(limit_, now); });
}

Clock::duration FailureThrottle::locked_for(const std::string& key, Clock::time_point now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.locked_until <= now) return Clock::duration::zero();
  return it->second.locked_until - now;
}

unsigned FailureThrottle::failures(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.failures;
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
