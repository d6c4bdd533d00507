#pragma once
// Clipboard text for the pages (X11 CLIPBOARD selection, UTF-8). Reading asks the current owner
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

#include "core/result.hpp"
#include "platform/x11_display.hpp"

namespace veltrun::shell {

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

 private:
  Clipboard(boost::asio::io_context& io, x11::DisplayPtr display);
  void wait_for_events();
  void on_event(XEvent& event);
  void start_next_read();
  void request(Atom target);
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
  std::deque<TextDone> reads_;
  bool reading_ = false;
  bool incremental_ = false;
  bool tried_plain_string_ = false;
  std::string incoming_;
  bool owner_ = false;
  std::string owned_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrun::shell
