#include "session/data_channel_gst.hpp"

#include <string_view>

#include "session/gobject_signals.hpp"

namespace veltrun::gst {

std::shared_ptr<WebrtcbinDataChannel> WebrtcbinDataChannel::make(GObjectPtr<GstWebRTCDataChannel> channel,
                                                                 std::string label, DataChannelHandlers handlers) {
  auto self =
      std::make_shared<WebrtcbinDataChannel>(Private{}, std::move(channel), std::move(label), std::move(handlers));
  GstWebRTCDataChannel* raw = self->channel_.get();
  self->signal_ids_.push_back(connect_guarded<&WebrtcbinDataChannel::on_open>(raw, "on-open", self));
  self->signal_ids_.push_back(connect_guarded<&WebrtcbinDataChannel::on_string>(raw, "on-message-string", self));
  self->signal_ids_.push_back(connect_guarded<&WebrtcbinDataChannel::on_data>(raw, "on-message-data", self));
  return self;
}

WebrtcbinDataChannel::WebrtcbinDataChannel(Private, GObjectPtr<GstWebRTCDataChannel> channel, std::string label,
                                           DataChannelHandlers handlers)
    : channel_(std::move(channel)), label_(std::move(label)), handlers_(std::move(handlers)) {}

WebrtcbinDataChannel::~WebrtcbinDataChannel() {
  for (gulong id : signal_ids_) g_signal_handler_disconnect(channel_.get(), id);
}

Result<void> WebrtcbinDataChannel::send_text(const std::string& text) {
  GError* raw = nullptr;
  if (gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), &raw)) return {};
  ErrorPtr error(raw);
  return fail(std::string("data channel send failed: ") + (error ? error->message : "?"));
}

std::uint64_t WebrtcbinDataChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

void WebrtcbinDataChannel::on_open(GstWebRTCDataChannel*) {
  if (handlers_.on_open) handlers_.on_open(label_);
}

void WebrtcbinDataChannel::on_string(GstWebRTCDataChannel*, gchar* text) {
  if (!handlers_.on_message || !text) return;
  const std::string_view view(text);
  handlers_.on_message({reinterpret_cast<const std::uint8_t*>(view.data()), view.size()}, false);
}

void WebrtcbinDataChannel::on_data(GstWebRTCDataChannel*, GBytes* data) {
  if (!handlers_.on_message || !data) return;
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
  handlers_.on_message({bytes, size}, true);
}

}  // namespace veltrun::gst
