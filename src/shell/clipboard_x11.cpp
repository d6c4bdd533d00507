#include "shell/clipboard.hpp"

#include <X11/Xatom.h>

#include <array>
#include <chrono>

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

}  // namespace

Result<std::unique_ptr<Clipboard>> Clipboard::open(boost::asio::io_context& io) {
  auto display = x11::open_display();
  if (!display) return fail(display.error());
  return std::unique_ptr<Clipboard>(new Clipboard(io, std::move(*display)));
}

Clipboard::Clipboard(boost::asio::io_context& io, x11::DisplayPtr display)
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

Clipboard::~Clipboard() {
  *alive_ = false;
  XDestroyWindow(display_.get(), window_);
  XFlush(display_.get());
  fd_.release();  // closed with the X connection
}

void Clipboard::wait_for_events() {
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

void Clipboard::on_event(XEvent& event) {
  switch (event.type) {
    case SelectionNotify: return on_notify(event.xselection);
    case SelectionRequest: return answer_request(event.xselectionrequest);
    case SelectionClear:
      owner_ = false;
      owned_.clear();
      return;
    case PropertyNotify:
      if (incremental_ && event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue)
        on_incr_chunk();
      return;
    default: return;
  }
}

void Clipboard::read_text(TextDone done) {
  reads_.push_back(std::move(done));
  if (!reading_) start_next_read();
}

void Clipboard::start_next_read() {
  if (reads_.empty()) return;
  if (owner_) return finish_read(owned_);
  if (XGetSelectionOwner(display_.get(), clipboard_) == None) return finish_read(std::string());
  reading_ = true;
  tried_plain_string_ = false;
  incoming_.clear();
  request(utf8_);
  timeout_.expires_after(kReadTimeout);
  timeout_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (!*alive || ec || !reading_) return;
    finish_read(fail("the clipboard owner did not answer"));
  });
}

void Clipboard::request(Atom target) {
  XDeleteProperty(display_.get(), window_, property_);
  XConvertSelection(display_.get(), clipboard_, target, property_, window_, CurrentTime);
  XFlush(display_.get());
}

void Clipboard::on_notify(const XSelectionEvent& e) {
  if (!reading_ || incremental_ || e.requestor != window_) return;
  if (e.property == None) {
    if (!tried_plain_string_) {  // an owner that only offers Latin-1 text
      tried_plain_string_ = true;
      return request(XA_STRING);
    }
    return finish_read(std::string());  // no text on the clipboard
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

void Clipboard::on_incr_chunk() {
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

void Clipboard::finish_read(Result<std::string> result) {
  reading_ = false;
  incremental_ = false;
  timeout_.cancel();
  if (reads_.empty()) return;
  TextDone done = std::move(reads_.front());
  reads_.pop_front();
  done(std::move(result));
  start_next_read();
}

Result<void> Clipboard::write_text(std::string text) {
  if (text.size() > kMaxText) return fail("the text is too large for the clipboard");
  owned_ = std::move(text);
  XSetSelectionOwner(display_.get(), clipboard_, window_, CurrentTime);
  owner_ = XGetSelectionOwner(display_.get(), clipboard_) == window_;
  XFlush(display_.get());
  if (!owner_) return fail("could not take the clipboard");
  return {};
}

void Clipboard::answer_request(const XSelectionRequestEvent& e) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = e.requestor;
  reply.selection = e.selection;
  reply.target = e.target;
  reply.time = e.time;
  reply.property = None;
  const Atom property = e.property == None ? e.target : e.property;  // obsolete requestors
  if (owner_ && e.selection == clipboard_) {
    if (e.target == targets_) {
      std::array<Atom, 4> offered = {targets_, utf8_, XA_STRING, atom("TEXT")};
      XChangeProperty(display_.get(), e.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered.data()), static_cast<int>(offered.size()));  // NOLINT
      reply.property = property;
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
