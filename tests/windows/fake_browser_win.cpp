// A stand-in for the browser in the DevTools pipe tests: takes the pipe as Edge does on Windows
// (--remote-debugging-io-pipes=<read handle>,<write handle>) and speaks its framing
// (NUL-terminated JSON). Browser.getVersion answers with the command line it was given;
// Browser.close answers and ends; anything else is an unknown method. Exit codes: 0 after
// Browser.close or at the pipe's end, 2 when the switch is missing or names no handles.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

bool write_message(HANDLE out, const nlohmann::json& message) {
  std::string text = message.dump();
  text.push_back('\0');
  DWORD written = 0;
  return WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  const std::string switch_name = "--remote-debugging-io-pipes=";
  for (int i = 1; i < argc; ++i) {
    args.push_back(utf8(argv[i]));
    if (args.back().rfind(switch_name, 0) == 0) {
      const std::string value = args.back().substr(switch_name.size());
      const auto comma = value.find(',');
      if (comma == std::string::npos) return 2;
      in = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value.substr(0, comma))));    // NOLINT
      out = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value.substr(comma + 1))));  // NOLINT
    }
  }
  LocalFree(argv);
  if (!in || !out) return 2;

  std::string inbox;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &n, nullptr) || n == 0) return 0;
    inbox.append(buffer, n);
    for (auto end = inbox.find('\0'); end != std::string::npos; end = inbox.find('\0')) {
      const auto command = nlohmann::json::parse(inbox.substr(0, end), nullptr, false);
      inbox.erase(0, end + 1);
      if (!command.is_object()) continue;
      const std::string method = command.value("method", "");
      nlohmann::json reply = {{"id", command.value("id", 0)}};
      if (command.contains("sessionId")) reply["sessionId"] = command["sessionId"];
      if (method == "Browser.getVersion") {
        reply["result"] = {{"product", "FakeBrowser/1.0"}, {"arguments", args}};
      } else if (method == "Browser.close") {
        reply["result"] = nlohmann::json::object();
        write_message(out, reply);
        return 0;
      } else {
        reply["error"] = {{"code", -32601}, {"message", "'" + method + "' wasn't found"}};
      }
      if (!write_message(out, reply)) return 0;
    }
  }
}
