// The clipboard on X11: the CLIPBOARD selection; file lists as "text/uri-list" and
// "x-special/gnome-copied-files". We answer other programs' requests while we own it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>

#include "platform/x11_display.hpp"
#include "shell/clipboard.hpp"
#include "shell/uri_list.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>

#include "core/log.hpp"

namespace veltrun::shell {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(3);
constexpr std::size_t kMaxText = 16U << 20U;  // what one property carries (no incremental sending)

struct XFreeDeleter {
  void operator()(unsigned char* p) const {
    if (p) XFree(p);
  }
};

// The file managers' format: "copy" and one address per line, no line end after the last.
std::string copied_files_text(const std::string& uri_list) {
  std::string text = "copy";
  for (std::size_t at = 0; at < uri_list.size();) {
    const auto end = uri_list.find("\r\n", at);
    text += "\n" + uri_list.substr(at, end - at);
    at = end == std::string::npos ? uri_list.size() : end + 2;
  }
  return text;
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(boost::asio::io_context& io, x11::DisplayPtr display);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  void read_text(TextDone done) override;
  Result<void> write_text(std::string text) override;
  void read_files(FilesDone done) override;
  Result<void> write_files(const std::vector<std::string>& paths) override;

 private:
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

}  // namespace

Result<std::unique_ptr<Clipboard>> Clipboard::open(boost::asio::io_context& io) {
  auto display = x11::open_display();
  if (!display) return fail(display.error());
  return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>(io, std::move(*display)));
}

X11Clipboard::X11Clipboard(boost::asio::io_context& io, x11::DisplayPtr display)
    : display_(std::move(display)),
      window_(XCreateSimpleWindow(display_.get(), DefaultRootWindow(display_.get()), 0, 0, 1, 1, 0, 0, 0)),
      fd_(io, ConnectionNumber(display_.get())),
      timeout_(io),
      clipboard_(atom("CLIPBOARD")),
      utf8_(atom("UTF8_STRING")),
      targets_(atom("TARGETS")),
      incr_(atom("INCR")),
      property_(atom("VELTRUN_CLIPBOARD")) {
  XSelectInput(display_.get(), window_, PropertyChangeMask);
  XFlush(display_.get());
  wait_for_events();
}

X11Clipboard::~X11Clipboard() {
  *alive_ = false;
  XDestroyWindow(display_.get(), window_);
  XFlush(display_.get());
  fd_.release();  // closed with the X connection
}

void X11Clipboard::wait_for_events() {
  fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this, alive = alive_](boost::system::error_code ec) {
    if (!*alive || ec) return;
    while (XPending(display_.get()) > 0) {
      XEvent event;
      XNextEvent(display_.get(), &event);
      on_event(event);
    }
    wait_for_events();
  });
}

// Events that came in while Xlib waited for a reply sit in Xlib's queue, and the socket no longer
// shows them: they are handled from the event loop now, not once their sender has given up.
void X11Clipboard::handle_queued_events_soon() {
  boost::asio::post(fd_.get_executor(), [this, alive = alive_] {
    if (!*alive) return;
    while (XQLength(display_.get()) > 0) {
      XEvent event;
      XNextEvent(display_.get(), &event);
      on_event(event);
    }
  });
}

void X11Clipboard::on_event(XEvent& event) {
  switch (event.type) {
    case SelectionNotify: return on_notify(event.xselection);
    case SelectionRequest: return answer_request(event.xselectionrequest);
    case SelectionClear:
      owner_ = false;
      owned_.clear();
      owned_uris_.clear();
      return;
    case PropertyNotify:
      if (incremental_ && event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue)
        on_incr_chunk();
      return;
    default: return;
  }
}

void X11Clipboard::read_text(TextDone done) {
  reads_.push_back({{utf8_, XA_STRING}, std::move(done)});  // Latin-1 text for older owners
  if (!reading_) start_next_read();
}

void X11Clipboard::read_files(FilesDone done) {
  if (owner_) return done(std::vector<std::string>());
  auto parse = [done = std::move(done)](Result<std::string> list) {
    if (!list) return done(fail(list.error()));
    done(file_paths_of(*list));
  };
  reads_.push_back({{atom("text/uri-list"), atom("x-special/gnome-copied-files")}, std::move(parse)});
  if (!reading_) start_next_read();
}

void X11Clipboard::start_next_read() {
  if (reads_.empty()) return;
  if (owner_) return finish_read(reads_.front().targets.front() == utf8_ ? owned_ : std::string());
  if (XGetSelectionOwner(display_.get(), clipboard_) == None) return finish_read(std::string());
  reading_ = true;
  target_index_ = 0;
  incoming_.clear();
  request(reads_.front().targets.front());
  handle_queued_events_soon();  // those Xlib queued during the owner query above
  timeout_.expires_after(kReadTimeout);
  timeout_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (!*alive || ec || !reading_) return;
    finish_read(fail("the clipboard owner did not answer"));
  });
}

void X11Clipboard::request(Atom target) {
  XDeleteProperty(display_.get(), window_, property_);
  XConvertSelection(display_.get(), clipboard_, target, property_, window_, CurrentTime);
  XFlush(display_.get());
}

void X11Clipboard::on_notify(const XSelectionEvent& e) {
  if (!reading_ || incremental_ || e.requestor != window_) return;
  if (e.property == None) {
    const auto& targets = reads_.front().targets;
    if (++target_index_ < targets.size()) return request(targets[target_index_]);
    return finish_read(std::string());  // nothing of the kind on the clipboard
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  XGetWindowProperty(display_.get(), window_, property_, 0, static_cast<long>(kMaxText / 4), True, AnyPropertyType,
                     &type, &format, &count, &after, &raw);
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (type == incr_) {
    incremental_ = true;  // the text follows in chunks, one per property change
    return;
  }
  if (format != 8 || !data) return finish_read(std::string());
  finish_read(std::string(reinterpret_cast<const char*>(data.get()), count));  // NOLINT
}

void X11Clipboard::on_incr_chunk() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  XGetWindowProperty(display_.get(), window_, property_, 0, static_cast<long>(kMaxText / 4), True, AnyPropertyType,
                     &type, &format, &count, &after, &raw);
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  XFlush(display_.get());
  if (count == 0) {  // an empty chunk ends the transfer
    incremental_ = false;
    return finish_read(std::move(incoming_));
  }
  if (format == 8 && data) incoming_.append(reinterpret_cast<const char*>(data.get()), count);  // NOLINT
  if (incoming_.size() > kMaxText) {
    incremental_ = false;
    finish_read(fail("the clipboard text is too large"));
  }
}

void X11Clipboard::finish_read(Result<std::string> result) {
  reading_ = false;
  incremental_ = false;
  timeout_.cancel();
  if (reads_.empty()) return;
  TextDone done = std::move(reads_.front().done);
  reads_.pop_front();
  done(std::move(result));
  start_next_read();
}

Result<void> X11Clipboard::write_text(std::string text) {
  if (text.size() > kMaxText) return fail("the text is too large for the clipboard");
  owned_ = std::move(text);
  owned_uris_.clear();
  return take_ownership();
}

Result<void> X11Clipboard::write_files(const std::vector<std::string>& paths) {
  std::string uris;
  for (const auto& path : paths) uris += file_uri(path) + "\r\n";
  if (uris.empty()) return fail("no files to offer");
  owned_.clear();
  owned_uris_ = std::move(uris);
  return take_ownership();
}

Result<void> X11Clipboard::take_ownership() {
  XSetSelectionOwner(display_.get(), clipboard_, window_, CurrentTime);
  owner_ = XGetSelectionOwner(display_.get(), clipboard_) == window_;
  XFlush(display_.get());
  handle_queued_events_soon();  // a request that came in while Xlib waited for the owner reply
  if (!owner_) return fail("could not take the clipboard");
  return {};
}

void X11Clipboard::answer_request(const XSelectionRequestEvent& e) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = e.requestor;
  reply.selection = e.selection;
  reply.target = e.target;
  reply.time = e.time;
  reply.property = None;
  const Atom property = e.property == None ? e.target : e.property;  // obsolete requestors
  if (owner_ && e.selection == clipboard_) {
    const Atom uri_list = atom("text/uri-list");
    const Atom copied_files = atom("x-special/gnome-copied-files");
    if (e.target == targets_) {
      std::vector<Atom> offered = {targets_};
      if (owned_uris_.empty()) offered.insert(offered.end(), {utf8_, XA_STRING, atom("TEXT")});
      else offered.insert(offered.end(), {uri_list, copied_files});
      XChangeProperty(display_.get(), e.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered.data()), static_cast<int>(offered.size()));  // NOLINT
      reply.property = property;
    } else if (!owned_uris_.empty()) {
      if (e.target == uri_list || e.target == copied_files) {
        const std::string list = e.target == uri_list ? owned_uris_ : copied_files_text(owned_uris_);
        XChangeProperty(display_.get(), e.requestor, property, e.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));  // NOLINT
        reply.property = property;
      }
    } else if (e.target == utf8_ || e.target == XA_STRING || e.target == atom("TEXT")) {
      const Atom type = e.target == XA_STRING ? XA_STRING : utf8_;
      XChangeProperty(display_.get(), e.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(owned_.data()), static_cast<int>(owned_.size()));  // NOLINT
      reply.property = property;
    }
  }
  XSendEvent(display_.get(), e.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));  // NOLINT
  XFlush(display_.get());
}

}  // namespace veltrun::shell
