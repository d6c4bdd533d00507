#pragma once
// A data channel of webrtcbin (GstWebRTCDataChannel).

#include <memory>
#include <string>
#include <vector>

#include "session/gst_handles.hpp"
#include "session/peer_connection.hpp"

namespace veltrun::gst {

class WebrtcbinDataChannel final : public DataChannel, public std::enable_shared_from_this<WebrtcbinDataChannel> {
 private:
  struct Private {};

 public:
  // Connects the channel's signals to `handlers` through guarded callbacks.
  static std::shared_ptr<WebrtcbinDataChannel> make(GObjectPtr<GstWebRTCDataChannel> channel, std::string label,
                                                    DataChannelHandlers handlers);
  WebrtcbinDataChannel(Private, GObjectPtr<GstWebRTCDataChannel> channel, std::string label,
                       DataChannelHandlers handlers);
  ~WebrtcbinDataChannel() override;
  WebrtcbinDataChannel(const WebrtcbinDataChannel&) = delete;
  WebrtcbinDataChannel& operator=(const WebrtcbinDataChannel&) = delete;

  [[nodiscard]] const std::string& label() const override { return label_; }
  Result<void> send_text(const std::string& text) override;
  [[nodiscard]] std::uint64_t buffered_amount() const override;

 private:
  void on_open(GstWebRTCDataChannel*);
  void on_string(GstWebRTCDataChannel*, gchar* text);
  void on_data(GstWebRTCDataChannel*, GBytes* data);

  GObjectPtr<GstWebRTCDataChannel> channel_;
  const std::string label_;
  const DataChannelHandlers handlers_;
  std::vector<gulong> signal_ids_;
};

}  // namespace veltrun::gst
