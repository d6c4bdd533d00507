#pragma once
// Id bindings of a single node kept on disk, so that a restart does not free every id for the
// first device that asks for it. One text file in the state directory, replaced as a whole
// (temporary file, fsync, rename, fsync of the directory): a crash leaves the old or the new
// file, never a mix. A file that cannot be read back is an error, not an empty registry.
//
// Writes are batched: the registry is written at most once per flush interval when it changed,
// on a writer thread, so registrations never wait for the disk.
//
// Thread: open(), the timer and the destructor run on the event loop's thread; the writer thread
// only touches the encoded text it is given. Lifetime: owned by the hub; the destructor waits for
// a write in progress and writes the last state synchronously.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "secrets.hpp"

namespace veltrun::server {

class DeviceRegistry;

struct StoredBinding {
  std::string id;
  KeyDigest key{};
  std::int64_t last_seen_unix = 0;  // seconds; "now" for a device online when written
};

// The file format, on its own so it can be checked without a server.
std::string encode_bindings(const std::vector<StoredBinding>& bindings);
// The error text says what is wrong and where (line number).
Result<std::vector<StoredBinding>> decode_bindings(const std::string& text);

// Writes `contents` to `path` atomically (see above).
Result<void> replace_file(const std::filesystem::path& path, const std::string& contents);

class BindingStore {
 public:
  static constexpr std::string_view kFileName = "id-bindings";

  // Reads the file into `registry` (a missing file is an empty registry) and writes it back once
  // to prove the directory is writable. The error names the file.
  static Result<std::unique_ptr<BindingStore>> open(const boost::asio::any_io_executor& loop,
                                                    const std::filesystem::path& dir, DeviceRegistry& registry);
  BindingStore(const boost::asio::any_io_executor& loop, std::filesystem::path path, DeviceRegistry& registry);
  ~BindingStore();
  BindingStore(const BindingStore&) = delete;
  BindingStore& operator=(const BindingStore&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  void schedule();
  void flush();
  [[nodiscard]] std::string snapshot() const;

  std::filesystem::path path_;
  DeviceRegistry& registry_;
  boost::asio::steady_timer timer_;
  boost::asio::thread_pool writer_{1};
  std::uint64_t written_ = 0;  // the registry's change count last handed to the writer
  bool writing_ = false;
  bool warned_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrun::server
