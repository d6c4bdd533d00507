#include "password_hasher.hpp"

#include <sodium.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace veltrun::server {

namespace asio = boost::asio;

struct PasswordHasher::Queue {
  struct Owner {
    std::deque<Job> waiting;
    std::size_t running = 0;
  };

  asio::any_io_executor loop;
  asio::thread_pool* pool = nullptr;  // null once the hasher is gone
  Limits limits;
  std::unordered_map<std::string, Owner> owners;
  std::deque<std::string> turns;  // owners with waiting jobs, in the order they are served
  std::size_t pending = 0;
  std::size_t running = 0;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_job;  // by owner
  std::size_t prune_at = 1024;

  // The most jobs an owner's new one may find pending (see the header).
  [[nodiscard]] std::size_t room_for(const std::string& owner, Kind kind,
                                     std::chrono::steady_clock::time_point now) const {
    auto it = last_job.find(owner);
    const bool busy = owners.contains(owner) || (it != last_job.end() && now - it->second < kRecentJobs);
    if (!busy) return limits.max_pending;
    const std::size_t share = kind == Kind::kVerify ? limits.max_pending * 3 / 4 : limits.max_pending / 2;
    return std::max<std::size_t>(share, 1);
  }

  void note_job(const std::string& owner, std::chrono::steady_clock::time_point now) {
    last_job[owner] = now;
    if (last_job.size() < prune_at) return;
    std::erase_if(last_job, [&](const auto& kv) { return now - kv.second >= kRecentJobs; });
    prune_at = std::max<std::size_t>(1024, 2 * last_job.size());
  }

  // Starts waiting jobs while workers are free, one owner after the other.
  static void dispatch(const std::shared_ptr<Queue>& self) {
    while (self->pool != nullptr && self->running < self->limits.workers && !self->turns.empty()) {
      std::string name = std::move(self->turns.front());
      self->turns.pop_front();
      Owner& owner = self->owners.at(name);
      Job job = std::move(owner.waiting.front());
      owner.waiting.pop_front();
      if (!owner.waiting.empty()) self->turns.push_back(name);
      ++owner.running;
      ++self->running;
      asio::post(*self->pool, [self, name = std::move(name), job = std::move(job)]() mutable {
        auto complete = job();
        asio::post(self->loop, [self, name = std::move(name), complete = std::move(complete)] {
          self->finished(name);
          complete();
          dispatch(self);
        });
      });
    }
  }

  void finished(const std::string& name) {
    --running;
    --pending;
    auto it = owners.find(name);
    --it->second.running;
    if (it->second.running == 0 && it->second.waiting.empty()) owners.erase(it);
  }
};

namespace {

// Holds a job's result from the moment the job finishes until its coroutine takes it, whichever
// comes first.
template <class T>
using Outcome = asio::experimental::channel<void(boost::system::error_code, T)>;

template <class T>
asio::awaitable<T> receive(std::shared_ptr<Outcome<T>> outcome) {
  co_return co_await outcome->async_receive(asio::use_awaitable);
}

}  // namespace

PasswordHasher::PasswordHasher(asio::any_io_executor loop, Limits limits)
    : pool_(limits.workers), queue_(std::make_shared<Queue>()) {
  queue_->loop = std::move(loop);
  queue_->pool = &pool_;
  queue_->limits = limits;
}

PasswordHasher::~PasswordHasher() {
  queue_->pool = nullptr;
  pool_.stop();
  pool_.join();
}

std::size_t PasswordHasher::pending() const { return queue_->pending; }

bool PasswordHasher::submit(const std::string& owner, Kind kind, Job job) {
  Queue& q = *queue_;
  const auto now = std::chrono::steady_clock::now();
  if (q.pending >= q.room_for(owner, kind, now)) return false;
  auto [it, inserted] = q.owners.try_emplace(owner);
  Queue::Owner& o = it->second;
  if (o.running + o.waiting.size() >= q.limits.max_per_owner) return false;
  q.note_job(owner, now);
  if (o.waiting.empty()) q.turns.push_back(owner);
  o.waiting.push_back(std::move(job));
  ++q.pending;
  Queue::dispatch(queue_);
  return true;
}

std::optional<asio::awaitable<std::optional<std::string>>> PasswordHasher::hash(const std::string& owner,
                                                                                std::string password) {
  auto outcome = std::make_shared<Outcome<std::optional<std::string>>>(queue_->loop, 1);
  const bool queued =
      submit(owner, Kind::kHash, [password = std::move(password), outcome]() mutable -> std::function<void()> {
        std::array<char, crypto_pwhash_STRBYTES> out{};
        const bool ok = crypto_pwhash_str(out.data(), password.data(), password.size(),
                                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0;
        sodium_memzero(password.data(), password.size());
        std::optional<std::string> result;
        if (ok) result.emplace(out.data());
        return [outcome, result = std::move(result)] { outcome->try_send(boost::system::error_code{}, result); };
      });
  if (!queued) return std::nullopt;
  return receive<std::optional<std::string>>(std::move(outcome));
}

std::optional<asio::awaitable<bool>> PasswordHasher::verify(const std::string& owner, std::string encoded_hash,
                                                            std::string password) {
  auto outcome = std::make_shared<Outcome<bool>>(queue_->loop, 1);
  const bool queued = submit(
      owner, Kind::kVerify,
      [hash = std::move(encoded_hash), password = std::move(password), outcome]() mutable -> std::function<void()> {
        const bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
        sodium_memzero(password.data(), password.size());
        return [outcome, match] { outcome->try_send(boost::system::error_code{}, match); };
      });
  if (!queued) return std::nullopt;
  return receive<bool>(std::move(outcome));
}

}  // namespace veltrun::server
