#pragma once
// The unattended-password check of a connection request: lock-outs after wrong guesses (per
// source address and target, and per target), one guess per (address, target) at a time (on
// any node of a cluster), and the Argon2id verification on the hashing workers.
//
// Lock-outs are kept per (source address, target) and per target; the target's applies only to
// addresses that have failed at it themselves, so guesses from elsewhere never lock out a viewer
// with the right password. A success clears only the two keys of its own target, so a guesser
// cannot reset what it earned elsewhere by logging in to a device of its own.
//
// Thread: the event loop only. Lifetime: owned by the hub, after the shared state.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <unordered_set>

#include "password_hasher.hpp"
#include "peer.hpp"
#include "signaling_state.hpp"
#include "throttle.hpp"

namespace veltrun::server {

enum class GateVerdict {
  kMatch,
  kMismatch,
  kLocked,     // the target from this address (or, once this address failed, the target) is locked out
  kInFlight,   // another check of the same target from this address is running
  kBusy,       // the hashers cannot take the check now
  kAbandoned,  // the viewer went away before the check started
};

class PasswordGate {
 public:
  PasswordGate(SignalingState& state, PasswordHasher& hasher);

  // Checks `password` from `viewer` against the host's `hash`. Every guess counts as a failure
  // before it is checked; a match takes both of its entries back.
  [[nodiscard]] boost::asio::awaitable<GateVerdict> check(std::shared_ptr<Peer> viewer, std::string host_id,
                                                          std::string hash, std::string password);

  // Forgets lock-outs quiet for long.
  void prune(Clock::time_point now) { throttle_.prune(now); }

 private:
  struct GuessKeys {
    std::string target;  // every guess at the target
    std::string pair;    // the guesses from one source address at the target
  };
  static GuessKeys guess_keys(const Peer& viewer, const std::string& host_id);
  [[nodiscard]] bool locked(const GuessKeys& keys, Clock::time_point now) const;
  [[nodiscard]] bool target_lock_applies(const GuessKeys& keys) const;
  // The guess in `slot` (its pair key) is over (`shared`: also on the cluster's record).
  void end_guess(const std::string& slot, bool shared);
  void count_failure(const GuessKeys& keys);
  void take_back(const GuessKeys& keys);

  SignalingState& state_;
  PasswordHasher& hasher_;
  FailureThrottle throttle_;
  std::unordered_set<std::string> in_flight_;  // (address, target) pairs with a check running here
};

}  // namespace veltrun::server
