#pragma once
// Slow, salted password hashing (libsodium Argon2id, "interactive" limits) on worker threads,
// so the event loop never blocks on it.
//
// Thread: hash()/verify() are called on the event loop; each completion is posted back to
// `loop` and runs there. Lifetime: owns its workers; the destructor abandons queued jobs and
// joins the workers, so it must be destroyed before `loop` (completions of abandoned jobs never run).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veltrun::server {

class PasswordHasher {
 public:
  PasswordHasher(boost::asio::any_io_executor loop, std::size_t workers, std::size_t max_pending);
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // `done` receives the encoded hash, or nullopt when hashing failed (out of memory).
  // Returns false (and never calls `done`) when too many jobs are queued.
  bool hash(std::string password, std::function<void(std::optional<std::string>)> done);
  // `done` receives whether `password` matches `encoded_hash` (constant-time inside libsodium).
  bool verify(std::string encoded_hash, std::string password, std::function<void(bool)> done);

 private:
  template <class Work>
  bool submit(Work work);

  boost::asio::any_io_executor loop_;
  std::size_t max_pending_;
  std::shared_ptr<std::size_t> pending_;  // touched on the loop only
  boost::asio::thread_pool pool_;
};

}  // namespace veltrun::server
