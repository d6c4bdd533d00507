#pragma once
// The host-session slot of AppState: at most one HostSession behind an asynchronous lock, which
// may stay locked across suspension points (an answer is applied while it is held). The slot
// also owns the runtime's pool for blocking work on which capture pumps run.
//
// Lifetime: created once at start-up and kept until exit; destruction closes the session and
// joins the pool. Thread: any; `lock` from a coroutine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

namespace veltrun {

class HostSession;

class SessionSlot {
 public:
  // Holds the slot locked until destroyed; move-only.
  class Lock {
   public:
    Lock(Lock&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock();

    [[nodiscard]] const std::shared_ptr<HostSession>& session() const;
    // Stores `next`; answers the previous session, which the caller closes after unlocking.
    std::shared_ptr<HostSession> replace(std::shared_ptr<HostSession> next);

   private:
    friend class SessionSlot;
    explicit Lock(SessionSlot* slot) : slot_(slot) {}
    SessionSlot* slot_;
  };

  SessionSlot();
  ~SessionSlot();
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // Waits (asynchronously) until the slot is free, then holds it.
  boost::asio::awaitable<Lock> lock();

  boost::asio::any_io_executor blocking_executor();

 private:
  // A channel of capacity one used as a binary semaphore: a stored token means "locked".
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
  std::shared_ptr<HostSession> session_;
  boost::asio::thread_pool blocking_pool_;
};

}  // namespace veltrun
