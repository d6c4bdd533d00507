#include "platform/restore_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/user_folders.hpp"
#include "platform/xdg_dirs.hpp"

namespace veltrun {
namespace {

// A token is an opaque printable string; anything else in the file is not one of ours.
constexpr std::size_t kMaxTokenSize = 4096;

bool plausible(const std::string& token) {
  if (token.empty() || token.size() > kMaxTokenSize) return false;
  for (const char c : token) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<void> write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot write the restore token: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::filesystem::path restore_token_path() { return xdg_config_home() / "veltrun" / "portal-restore-token"; }

std::optional<std::string> read_restore_token(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!plausible(token)) return std::nullopt;
  return token;
}

Result<void> write_restore_token(const std::filesystem::path& file, const std::string& token) {
  if (!plausible(token)) return fail("the portal's restore token is empty or not printable");
  if (auto made = create_private_folder(file.parent_path()); !made) return made;
  std::error_code ec;
  const std::filesystem::path temp = file.string() + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return fail("cannot write " + temp.string() + ": " + std::strerror(errno));
  auto written = write_all(fd, token + "\n");
  // The mode of a file left by an older run with looser rights is tightened too.
  if (written && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) written = fail(std::string("chmod: ") + std::strerror(errno));
  if (written && ::fsync(fd) != 0) written = fail(std::string("fsync: ") + std::strerror(errno));
  ::close(fd);
  if (written) {
    std::filesystem::rename(temp, file, ec);
    if (ec) written = fail("cannot replace " + file.string() + ": " + ec.message());
  }
  if (!written) std::filesystem::remove(temp, ec);
  return written;
}

void clear_restore_token(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace veltrun
