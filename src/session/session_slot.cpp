#include "session/session_slot.hpp"

#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/host_session.hpp"

namespace veltrun {
namespace {
// Each running capture pump occupies one thread; a replaced session's pump ends when the new
// one is stored, so three cover two sessions starting at once next to a running one.
constexpr std::size_t kBlockingThreads = 3;
}  // namespace

SessionSlot::SessionSlot() : gate_(boost::asio::system_executor(), 1), blocking_pool_(kBlockingThreads) {}

SessionSlot::~SessionSlot() {
  if (session_) session_->close();
  session_.reset();
  blocking_pool_.join();
}

boost::asio::awaitable<SessionSlot::Lock> SessionSlot::lock() {
  co_await gate_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Lock(this);
}

boost::asio::any_io_executor SessionSlot::blocking_executor() { return blocking_pool_.get_executor(); }

SessionSlot::Lock::~Lock() {
  if (slot_) slot_->gate_.try_receive([](boost::system::error_code) {});
}

const std::shared_ptr<HostSession>& SessionSlot::Lock::session() const { return slot_->session_; }

std::shared_ptr<HostSession> SessionSlot::Lock::replace(std::shared_ptr<HostSession> next) {
  return std::exchange(slot_->session_, std::move(next));
}

}  // namespace veltrun
