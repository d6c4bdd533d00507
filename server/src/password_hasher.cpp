#include "password_hasher.hpp"

#include <sodium.h>

#include <boost/asio/post.hpp>

#include <array>

namespace veltrun::server {

namespace asio = boost::asio;

PasswordHasher::PasswordHasher(asio::any_io_executor loop, std::size_t workers, std::size_t max_pending)
    : loop_(std::move(loop)), max_pending_(max_pending), pending_(std::make_shared<std::size_t>(0)), pool_(workers) {}

PasswordHasher::~PasswordHasher() {
  pool_.stop();
  pool_.join();
}

template <class Work>
bool PasswordHasher::submit(Work work) {
  if (*pending_ >= max_pending_) return false;
  ++*pending_;
  asio::post(pool_, std::move(work));
  return true;
}

bool PasswordHasher::hash(std::string password, std::function<void(std::optional<std::string>)> done) {
  return submit([loop = loop_, pending = pending_, password = std::move(password), done = std::move(done)]() mutable {
    std::array<char, crypto_pwhash_STRBYTES> out{};
    const bool ok = crypto_pwhash_str(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                      crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0;
    sodium_memzero(password.data(), password.size());
    std::optional<std::string> result;
    if (ok) result.emplace(out.data());
    asio::post(loop, [pending, done = std::move(done), result = std::move(result)]() mutable {
      --*pending;
      done(std::move(result));
    });
  });
}

bool PasswordHasher::verify(std::string encoded_hash, std::string password, std::function<void(bool)> done) {
  return submit([loop = loop_, pending = pending_, hash = std::move(encoded_hash), password = std::move(password),
                 done = std::move(done)]() mutable {
    const bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    sodium_memzero(password.data(), password.size());
    asio::post(loop, [pending, done = std::move(done), match]() mutable {
      --*pending;
      done(match);
    });
  });
}

}  // namespace veltrun::server
