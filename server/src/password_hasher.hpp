#pragma once
// Slow, salted password hashing (libsodium Argon2id, "interactive" limits) on worker threads,
// so the event loop never blocks on it.
//
// The workers are shared fairly: every job belongs to an owner (the client's source address),
// each owner has a small quota of jobs queued or running, and the workers take the owners'
// queues in turn, so a client that sends many jobs delays others by at most one job each.
// Owners that keep the hashers busy cannot fill the queue for the others: an owner with a job
// in the last minute may fill it only to half with hashes and to three quarters with
// verifications; the rest is kept for owners without recent jobs.
//
// Thread: hash()/verify() are called on the event loop; each result is posted back to `loop`
// and the awaiting coroutine resumes there. Lifetime: owns its workers; the destructor abandons
// queued jobs and joins the workers, so it must be destroyed before `loop` (a coroutine waiting
// for an abandoned job never resumes; its frame goes with the loop's pending work).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace veltrun::server {

class PasswordHasher {
 public:
  struct Limits {
    std::size_t workers = 1;
    std::size_t max_pending = 64;    // queued and running, all owners together
    std::size_t max_per_owner = 4;   // queued and running, one owner
  };
  PasswordHasher(boost::asio::any_io_executor loop, Limits limits);
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // Each call queues its job at once. The awaitable yields the result; nothing (and nothing is
  // queued) when the owner's quota or the queue is full.
  //
  // hash: the encoded hash, or nullopt when hashing failed (out of memory).
  [[nodiscard]] std::optional<boost::asio::awaitable<std::optional<std::string>>> hash(const std::string& owner,
                                                                                       std::string password);
  // verify: whether `password` matches `encoded_hash` (constant-time inside libsodium).
  [[nodiscard]] std::optional<boost::asio::awaitable<bool>> verify(const std::string& owner, std::string encoded_hash,
                                                                   std::string password);

  // Jobs queued or running.
  [[nodiscard]] std::size_t pending() const;

  // How long after its last job an owner counts as busy.
  static constexpr std::chrono::seconds kRecentJobs{60};

 private:
  // Runs on a worker; returns the completion to run on the loop.
  using Job = std::function<std::function<void()>()>;
  enum class Kind { kHash, kVerify };
  struct Queue;

  bool submit(const std::string& owner, Kind kind, Job job);

  boost::asio::thread_pool pool_;
  std::shared_ptr<Queue> queue_;  // touched on the loop only; completions hold it
};

}  // namespace veltrun::server
