#include "password_gate.hpp"

#include <array>
#include <vector>

#include "cluster_state.hpp"

namespace veltrun::server {

PasswordGate::PasswordGate(SignalingState& state, PasswordHasher& hasher)
    : state_(state), hasher_(hasher), throttle_(state.config.throttle_base, state.config.throttle_max) {}

PasswordGate::GuessKeys PasswordGate::guess_keys(const Peer& viewer, const std::string& host_id) {
  return {"target:" + host_id, "pair:" + viewer.address_key() + ">" + host_id};
}

bool PasswordGate::locked(const GuessKeys& keys, Clock::time_point now) const {
  return throttle_.locked_for(keys.pair, now) > Clock::duration::zero() ||
         (target_lock_applies(keys) && throttle_.locked_for(keys.target, now) > Clock::duration::zero());
}

// The target's own lock-out binds only addresses that have guessed wrong at it themselves: wrong
// guesses from elsewhere never keep out a viewer who knows the password. Each address still gets
// at most one guess before the lock-out of the whole target applies to it too.
bool PasswordGate::target_lock_applies(const GuessKeys& keys) const { return throttle_.failures(keys.pair) > 0; }

boost::asio::awaitable<GateVerdict> PasswordGate::check(std::shared_ptr<Peer> viewer, std::string host_id,
                                                        std::string hash, std::string password) {
  const std::string viewer_id = viewer->device_id;
  const GuessKeys keys = guess_keys(*viewer, host_id);
  if (locked(keys, Clock::now())) co_return GateVerdict::kLocked;
  // One guess per (address, target) at a time: parallel guesses would all pass the lock-out
  // check above before the first of them failed. Guesses from elsewhere do not wait for it.
  if (!in_flight_.insert(keys.pair).second) co_return GateVerdict::kInFlight;
  ClusterState* cluster = state_.cluster;
  if (cluster != nullptr && cluster->available()) {
    // Lock-outs earned and guesses running on other nodes count here too.
    std::vector<std::string> locks{keys.pair};
    if (target_lock_applies(keys)) locks.push_back(keys.target);
    const GuessSlot slot = co_await cluster->begin_guess(locks, keys.pair);
    if (slot != GuessSlot::kFree) {
      end_guess(keys.pair, /*shared=*/false);
      co_return slot == GuessSlot::kLocked ? GateVerdict::kLocked : GateVerdict::kInFlight;
    }
    if (viewer->device_id != viewer_id) {
      end_guess(keys.pair, /*shared=*/true);
      co_return GateVerdict::kAbandoned;
    }
  }
  const bool shared = cluster != nullptr;
  auto verified = hasher_.verify(viewer->address_key(), std::move(hash), std::move(password));
  if (!verified) {
    end_guess(keys.pair, shared);
    co_return GateVerdict::kBusy;
  }
  // Counted as a failure before it is checked; a match takes it back. A guess whose check never
  // finishes (the server stops) has still been counted.
  count_failure(keys);
  const bool match = co_await std::move(*verified);
  // Ends even when the viewer has gone meanwhile.
  end_guess(keys.pair, shared);
  if (match) take_back(keys);
  co_return match ? GateVerdict::kMatch : GateVerdict::kMismatch;
}

void PasswordGate::end_guess(const std::string& slot, bool shared) {
  in_flight_.erase(slot);
  if (shared && state_.cluster != nullptr) state_.cluster->end_guess(slot);
}

void PasswordGate::count_failure(const GuessKeys& keys) {
  const auto now = Clock::now();
  for (const std::string* key : std::array{&keys.target, &keys.pair}) {
    throttle_.record_failure(*key, now);
    if (state_.cluster != nullptr)
      state_.cluster->record_failure(*key, state_.config.throttle_base, state_.config.throttle_max);
  }
}

void PasswordGate::take_back(const GuessKeys& keys) {
  for (const std::string* key : std::array{&keys.target, &keys.pair}) {
    throttle_.record_success(*key);
    if (state_.cluster != nullptr) state_.cluster->record_success(*key);
  }
}

}  // namespace veltrun::server
