#pragma once
// Rate limiting: a token bucket per connection and lock-outs after failed password attempts.
// Thread: the server's event loop only. Times are passed in so the logic stays deterministic.

#include <chrono>
#include <string>
#include <unordered_map>

namespace veltrun::server {

using Clock = std::chrono::steady_clock;

// Allows `rate` events per second with bursts of `burst`; rate 0 means unlimited.
struct RateLimit {
  double rate = 0;
  double burst = 0;
};

// The state of a token bucket, its limit kept by the caller: every connection has two, all
// under the same limits, so only what differs is stored with each one.
class TokenBucket {
 public:
  TokenBucket(const RateLimit& limit, Clock::time_point now) : tokens_(limit.burst), last_(now) {}
  // Takes `amount` tokens; false (taking none) when fewer are left: the event should be refused.
  bool take(const RateLimit& limit, Clock::time_point now, double amount = 1.0);
  // Returns tokens taken for an event refused by another limit after all.
  void give_back(const RateLimit& limit, double amount = 1.0);
  // Whether the bucket has refilled completely (it then behaves like a new one).
  [[nodiscard]] bool full(const RateLimit& limit, Clock::time_point now) const;

 private:
  double tokens_;
  Clock::time_point last_;
};

// One token bucket per key (a device id), created full on first use; full buckets are dropped
// by prune(), so only keys active lately take memory.
class KeyedBuckets {
 public:
  KeyedBuckets(double rate, double burst) : limit_{rate, burst} {}
  bool take(const std::string& key, Clock::time_point now);
  void prune(Clock::time_point now);
  [[nodiscard]] std::size_t size() const { return buckets_.size(); }

 private:
  RateLimit limit_;
  std::unordered_map<std::string, TokenBucket> buckets_;
};

// At most `max` events per key in each period, the period starting at a key's first event.
// One entry per key seen lately: a fixed-size key (a digest) keeps each one a single node.
template <class Key, class Hash = std::hash<Key>>
class WindowCounter {
 public:
  WindowCounter(std::size_t max, Clock::duration period) : max_(max), period_(period) {}
  [[nodiscard]] bool allows(const Key& key, Clock::time_point now) const {
    auto it = windows_.find(key);
    return it == windows_.end() || now - it->second.start >= period_ || it->second.count < max_;
  }
  void record(const Key& key, Clock::time_point now) {
    Window& w = windows_[key];
    if (w.count == 0 || now - w.start >= period_) w = Window{now, 0};
    ++w.count;
  }
  void prune(Clock::time_point now) {
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= period_; });
  }

 private:
  struct Window {
    Clock::time_point start;
    std::size_t count = 0;
  };
  std::size_t max_;
  Clock::duration period_;
  std::unordered_map<Key, Window, Hash> windows_;
};

// Growing lock-outs per key (a target device id, a source address): after the n-th failure in a
// row the key is locked for base * 2^(n-1), capped at `max`. A success clears the key; keys quiet
// for a day are forgotten by prune().
class FailureThrottle {
 public:
  FailureThrottle(Clock::duration base, Clock::duration max) : base_(base), max_(max) {}

  // The time left before `key` may try again; zero when it may try now.
  [[nodiscard]] Clock::duration locked_for(const std::string& key, Clock::time_point now) const;
  // The failures in a row on record for `key` (0 once cleared or forgotten).
  [[nodiscard]] unsigned failures(const std::string& key) const;
  void record_failure(const std::string& key, Clock::time_point now);
  void record_success(const std::string& key);
  void prune(Clock::time_point now);
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point last_failure;
    Clock::time_point locked_until;
  };
  Clock::duration base_;
  Clock::duration max_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace veltrun::server
