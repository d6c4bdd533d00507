#pragma once
// The system clipboard: text (UTF-8) and lists of copied files. Reading asks the current owner and
// answers without blocking the loop; writing makes us the owner until another program takes it.
//
// Thread: UI thread; a backend reads its events on the UI thread's io_context.
// Lifetime: owned by the shell; what we own on the clipboard goes away with the process.
// Backends: clipboard_x11.cpp.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace veltrun::shell {

class Clipboard {
 public:
  using TextDone = std::function<void(Result<std::string>)>;
  using FilesDone = std::function<void(Result<std::vector<std::string>>)>;

  // The clipboard of this desktop (the backend's factory).
  static Result<std::unique_ptr<Clipboard>> open(boost::asio::io_context& io);

  Clipboard() = default;
  virtual ~Clipboard() = default;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // The clipboard's text ("" when it holds none). Answers on the UI thread, at the latest after a
  // few seconds when the owner does not answer.
  virtual void read_text(TextDone done) = 0;
  virtual Result<void> write_text(std::string text) = 0;
  // The local files on the clipboard, as absolute paths; empty when it holds none, or holds a
  // list we put there ourselves (so received files are not sent straight back).
  virtual void read_files(FilesDone done) = 0;
  // Offers `paths` (absolute) as copied files, for a file manager to paste.
  virtual Result<void> write_files(const std::vector<std::string>& paths) = 0;
};

}  // namespace veltrun::shell
