#pragma once
// Clipboard text and copied file lists (X11 CLIPBOARD selection; UTF-8 text, and file lists as
// "text/uri-list" and the file managers' "x-special/gnome-copied-files"). Reading asks the current owner
// and waits for its answer without blocking the loop; writing makes us the owner, and we answer
// other programs' requests until someone else takes the selection.
//
// Thread: UI thread; its own X connection is read on the UI thread's io_context.
// Lifetime: owned by the shell; what we own on the clipboard goes away with the process.

#include <X11/Xlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/x11_display.hpp"

namespace veltrun::shell {

// The local paths of a "text/uri-list" or "x-special/gnome-copied-files" text, in order.
std::vector<std::string> file_paths_of(std::string_view list);

class Clipboard {
 public:
  using TextDone = std::function<void(Result<std::string>)>;

  static Result<std::unique_ptr<Clipboard>> open(boost::asio::io_context& io);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // The clipboard's text ("" when it holds none). Answers on the UI thread, at the latest after a
  // few seconds when the owner does not answer.
  void read_text(TextDone done);
  Result<void> write_text(std::string text);
  // The local files on the clipboard, as absolute paths; empty when it holds none, or holds a
  // list we put there ourselves (so received files are not sent straight back).
  void read_files(std::function<void(Result<std::vector<std::string>>)> done);
  // Offers `paths` (absolute) as copied files, for a file manager to paste.
  Result<void> write_files(const std::vector<std::string>& paths);

 private:
  Clipboard(boost::asio::io_context& io, x11::DisplayPtr display);
  void wait_for_events();
  void handle_queued_events_soon();
  void on_event(XEvent& event);
  struct Read {
    std::vector<Atom> targets;  // asked in turn until one is answered
    TextDone done;
  };
  void start_next_read();
  void request(Atom target);
  Result<void> take_ownership();
  void on_notify(const XSelectionEvent& e);
  void on_incr_chunk();
  void finish_read(Result<std::string> result);
  void answer_request(const XSelectionRequestEvent& e);
  Atom atom(const char* name) { return XInternAtom(display_.get(), name, False); }

  x11::DisplayPtr display_;
  ::Window window_;
  boost::asio::posix::stream_descriptor fd_;
  boost::asio::steady_timer timeout_;
  Atom clipboard_, utf8_, targets_, incr_, property_;
  std::deque<Read> reads_;
  std::size_t target_index_ = 0;
  bool reading_ = false;
  bool incremental_ = false;
  std::string incoming_;
  bool owner_ = false;
  std::string owned_;       // text we offer
  std::string owned_uris_;  // or file list we offer ("text/uri-list"), when not empty
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrun::shell
