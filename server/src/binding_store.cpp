/*
 * Keeps the device id bindings in a text file across restarts. open() checks the directory, loads
 * the file into the registry, writes it back once and starts a timer; each tick compares the
 * registry's change counter with the last one saved and, if they differ, hands a snapshot to the
 * writer, whose result returns to the event loop. The registry and the store's flags are used on
 * the loop, while the writer gets only finished text. The destructor makes a last save, so the
 * registry must outlive the store.
 */
#include "binding_store.hpp"

#include <boost/asio/post.hpp>

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "device_registry.hpp"
#include "messages.hpp"

namespace veltrun::server {

namespace {

constexpr std::string_view kHeader = "veltrun-id-bindings 1";
// A change waits up to about this long before its write starts, so a crash can lose that much.
constexpr auto kFlushInterval = std::chrono::seconds(1);

std::string errno_text() { return std::strerror(errno); }

// A descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close the descriptor again.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// With no bindings the result is the header and "end 0", which decode_bindings() accepts.
std::string encode_bindings(const std::vector<StoredBinding>& bindings) {
  std::string out;
  out.reserve(32 + bindings.size() * 90);
  out.append(kHeader).push_back('\n');
  // 64 hex digits and the terminating zero that sodium_bin2hex writes.
  std::array<char, 65> hex{};
  for (const auto& b : bindings) {
    sodium_bin2hex(hex.data(), hex.size(), b.key.data(), b.key.size());
    out.append(b.id).push_back(' ');
    out.append(hex.data(), 64).push_back(' ');
    out.append(std::to_string(b.last_seen_unix)).push_back('\n');
  }
  // The count at the end tells a complete file from a cut-off one.
  out.append("end ").append(std::to_string(bindings.size())).push_back('\n');
  return out;
}

// Strict on purpose of loading all or nothing: the first bad line fails the whole text, and its
// number, counted from 1 at the header, goes into the error.
Result<std::vector<StoredBinding>> decode_bindings(const std::string& text) {
  std::vector<StoredBinding> out;
  std::istringstream in(text);
  std::string line;
  std::size_t number = 0;
  const auto bad = [&](const std::string& what) { return fail("line " + std::to_string(number) + ": " + what); };
  ++number;
  if (!std::getline(in, line) || line != kHeader) return bad("not an id-bindings file (expected \"" + std::string(kHeader) + "\")");
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("end ")) {
      std::size_t count = 0;
      const auto* first = line.data() + 4;
      const auto* last = line.data() + line.size();
      auto [end, ec] = std::from_chars(first, last, count);
      // After two bindings only "end 2" passes; "end 3" and "end 2x" are refused.
      if (ec != std::errc{} || end != last || count != out.size()) return bad("the binding count does not match");
      if (std::getline(in, line)) return bad("text after the end line");
      return out;
    }
    StoredBinding b;
    const auto space1 = line.find(' ');
    const auto space2 = space1 == std::string::npos ? std::string::npos : line.find(' ', space1 + 1);
    if (space2 == std::string::npos) return bad("expected \"<id> <key digest> <last seen>\"");
    b.id = line.substr(0, space1);
    const std::string hex = line.substr(space1 + 1, space2 - space1 - 1);
    const std::string seen = line.substr(space2 + 1);
    if (!is_device_id(b.id)) return bad("not a device id");
    std::size_t bin_len = 0;
    if (hex.size() != 64 || sodium_hex2bin(b.key.data(), b.key.size(), hex.data(), hex.size(), nullptr, &bin_len,
                                           nullptr) != 0 || bin_len != b.key.size())
      return bad("not a key digest");
    // The number must reach the end of the line, so a fourth field as in "12 3" is refused here.
    auto [end, ec] = std::from_chars(seen.data(), seen.data() + seen.size(), b.last_seen_unix);
    if (ec != std::errc{} || end != seen.data() + seen.size() || b.last_seen_unix < 0) return bad("not a time");
    out.push_back(std::move(b));
  }
  return bad("the file ends before its end line (cut off?)");
}

// Writes a temporary file beside the target and renames it over, so a reader sees the old contents
// or the new, never a part. Two calls for one path must not overlap, as they share the temporary
// name.
Result<void> replace_file(const std::filesystem::path& path, const std::string& contents) {
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    // A temporary file left by a crash, or anything planted under its name (a symbolic link to
    // a file of the server's user), is removed, never written through: unlink takes the name
    // away, and the file is then made new or not at all.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
      return fail("cannot remove the stale " + temp.string() + ": " + errno_text());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("cannot write " + temp.string() + ": " + errno_text());
    std::size_t done = 0;
    // write() may take only part of the data or be interrupted by a signal; the loop goes on from
    // where it stopped.
    while (done < contents.size()) {
      const auto n = ::write(fd.get(), contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("cannot write " + temp.string() + ": " + errno_text());
      done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) return fail("cannot sync " + temp.string() + ": " + errno_text());
    if (::close(fd.release()) != 0) return fail("cannot write " + temp.string() + ": " + errno_text());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace " + path.string() + ": " + errno_text());
  // The rename itself is durable only once the directory is.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // On failure here the new file is already in place, but the caller still sees an error.
  if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) return fail("cannot sync " + dir.string() + ": " + errno_text());
  return {};
}

namespace {

// Whoever else may write the directory could swap the files the server writes there.
Result<void> check_state_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail("cannot read state directory " + dir.string() + ": " + errno_text());
  if (st.st_uid != ::geteuid()) {
    return fail("state directory " + dir.string() + " belongs to user id " + std::to_string(st.st_uid) +
                ", not to the server's user (" + std::to_string(::geteuid()) +
                "); refusing to start. Give the server a directory of its own");
  }
  // Mode 0755 passes; 0775 has the group's write bit and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail("state directory " + dir.string() + " is writable by its group or others (mode " + mode.data() +
                "); refusing to start. Run chmod go-w on it");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<BindingStore>> BindingStore::open(const boost::asio::any_io_executor& loop,
                                                         const std::filesystem::path& dir, DeviceRegistry& registry) {
  const auto path = dir / kFileName;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return fail("state directory " + dir.string() + " does not exist");
  if (auto r = check_state_dir(dir); !r) return fail(r.error());
  // With no file yet, the registry stays as it is and the write below creates one.
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto bindings = decode_bindings(text);
    if (!bindings) {
      return fail(path.string() + " is damaged (" + bindings.error() +
                  "); refusing to start without the id bindings. Restore it from a backup, or move it away to "
                  "free every id");
    }
    const auto now_unix = unix_now();
    const auto now = Clock::now();
    for (const auto& b : *bindings) {
      // The file holds Unix seconds and the registry Clock times, so the age carries over: last
      // seen at 1000, read at 1600, gives now minus 600 s. A time in the future counts as age 0.
      const auto age = std::chrono::seconds(std::max<std::int64_t>(0, now_unix - b.last_seen_unix));
      registry.restore(b.id, b.key, now - age);
    }
    spdlog::info("{} id binding(s) read from {}", bindings->size(), path.string());
  }
  auto store = std::make_unique<BindingStore>(loop, path, registry);
  // Writing at once makes a directory that cannot be written stop the start, not a later save.
  if (auto r = replace_file(path, store->snapshot()); !r) return fail(r.error());
  // The restored bindings are on disk now, so they do not count as changes to save.
  store->written_ = registry.changes();
  store->schedule();
  return store;
}

BindingStore::BindingStore(const boost::asio::any_io_executor& loop, std::filesystem::path path,
                           DeviceRegistry& registry)
    : path_(std::move(path)), registry_(registry), timer_(loop) {}

BindingStore::~BindingStore() {
  *alive_ = false;
  timer_.cancel();
  // Waits for a write in progress, which uses this object and the same temporary file as the save
  // below.
  writer_.join();
  if (registry_.changes() != written_) {
    if (auto r = replace_file(path_, snapshot()); !r) spdlog::error("id bindings not saved: {}", r.error());
  }
}

std::string BindingStore::snapshot() const {
  std::vector<StoredBinding> out;
  out.reserve(registry_.bound_count());
  const auto now_unix = unix_now();
  const auto now = Clock::now();
  registry_.for_each_binding([&](const std::string& id, const KeyDigest& key, Clock::time_point last_seen, bool online) {
    // An online device counts as seen right now, whatever its last_seen says.
    const auto age = online ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - last_seen).count();
    out.push_back({id, key, now_unix - std::max<std::int64_t>(0, age)});
  });
  return encode_bindings(out);
}

void BindingStore::schedule() {
  timer_.expires_after(kFlushInterval);
  // The weak pointer is tested before any member is touched, since the handler may run after the
  // store is gone. A cancelled timer ends the chain.
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
    if (ec || alive.expired()) return;
    flush();
    schedule();
  });
}

void BindingStore::flush() {
  // Read before the snapshot and stored only after success. If the counter goes from 7 to 9 during
  // the write, written_ becomes 7 and a later tick saves again.
  const auto changes = registry_.changes();
  // One write at a time.
  if (writing_ || changes == written_) return;
  writing_ = true;
  auto loop = timer_.get_executor();
  // The snapshot is taken here, on the loop, before the job is posted, so the writer thread never
  // reads the registry.
  boost::asio::post(writer_, [this, loop, changes, text = snapshot(), alive = std::weak_ptr<bool>(alive_)] {
    auto result = replace_file(path_, text);
    boost::asio::post(loop, [this, changes, alive, result = std::move(result)] {
      if (alive.expired()) return;
      writing_ = false;
      if (!result) {
        // Kept dirty: the next tick tries again.
        if (!warned_) spdlog::error("id bindings not saved: {}", result.error());
        // Repeated failures are logged once, until a save succeeds.
        warned_ = true;
        return;
      }
      if (warned_) spdlog::info("id bindings saved to {} again", path_.string());
      warned_ = false;
      written_ = changes;
    });
  });
}

}  // namespace veltrun::server
