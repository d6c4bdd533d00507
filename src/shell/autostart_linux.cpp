// Start at log-in through an XDG autostart entry that starts the executable with no arguments.
#include <fstream>
#include <sstream>

#include "platform/xdg_dirs.hpp"
#include "shell/autostart.hpp"
#include "shell/autostart_linux.hpp"

namespace veltrun::shell {

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("veltrun") : p;
}

namespace {

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(std::filesystem::path executable) : executable_(std::move(executable)) {}
  [[nodiscard]] Result<bool> is_enabled() const override;
  [[nodiscard]] Result<void> enable() const override;
  [[nodiscard]] Result<void> disable() const override;

 private:
  std::filesystem::path executable_;
};

}  // namespace

std::unique_ptr<Autostart> make_autostart(std::filesystem::path executable) {
  return std::make_unique<XdgAutostart>(std::move(executable));
}

std::filesystem::path autostart_entry_path() { return xdg_config_home() / "autostart" / "veltrun.desktop"; }

std::string desktop_exec_value(const std::filesystem::path& program) {
  // Inside the quotes ", `, $ and \ take a backslash; the entry's own string escaping then
  // doubles every backslash. % is the field-code character and is doubled.
  std::string out = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Result<bool> XdgAutostart::is_enabled() const {
  std::ifstream in(autostart_entry_path());
  if (!in) return false;
  bool enabled = true;
  for (std::string line; std::getline(in, line);) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") enabled = false;
  }
  return enabled;
}

Result<void> XdgAutostart::enable() const {
  for (char c : executable_.string()) {
    if (c == '\n' || c == '\r') return fail("the program path cannot be written to an autostart entry");
  }
  const auto path = autostart_entry_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=Veltrun\n"
        << "Comment=Veltrun — fast & lightweight remote desktop control\n"
        << "Exec=" << desktop_exec_value(executable_) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  // Written beside the entry and renamed over it, so a reader never sees half an entry.
  const auto temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << entry.str();
    if (!out.flush()) return fail("cannot write " + temp);
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) return fail("cannot write " + path.string() + ": " + ec.message());
  return {};
}

Result<void> XdgAutostart::disable() const {
  std::error_code ec;
  std::filesystem::remove(autostart_entry_path(), ec);
  if (ec) return fail("cannot remove " + autostart_entry_path().string() + ": " + ec.message());
  return {};
}

}  // namespace veltrun::shell
