#pragma once
// Adaptive bitrate: once a second the viewer's receiver reports (the peer connection's
// "remote-inbound-rtp" statistics) sort the connection into one of four network classes by
// round-trip time and loss; a change of class writes that class's rate, limited by the
// session's ceiling, into the target-bitrate cell. Calmer classes need three consecutive ticks,
// "critical" applies at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "media/bitrate_cell.hpp"

namespace veltrun {

// One "remote-inbound-rtp" entry: the viewer's receiver report about our outgoing video.
struct RemoteInboundRtpStats {
  std::optional<double> round_trip_time;  // seconds, when present
  double total_round_trip_time = 0;       // seconds
  std::uint64_t round_trip_time_measurements = 0;
  double fraction_lost = 0;  // 0 to 1
};

// The peer connection's statistics, as the classifier needs them. Called on the classifier's
// executor; the request is the tick's only suspension point. An empty list means no report.
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual boost::asio::awaitable<std::vector<RemoteInboundRtpStats>> remote_inbound_rtp() = 0;
};

enum class NetworkClass : std::uint8_t { kLan = 0, kWifiGood = 1, kWifiBad = 2, kCritical = 3 };

std::string_view network_class_name(NetworkClass c);  // "LAN", "WiFi-good", "WiFi-bad", "critical"
std::uint32_t network_class_bitrate(NetworkClass c);  // 12 000 000, 6 000 000, 2 500 000, 1 200 000

// The classifier's state and one tick's decision; no timing, no I/O besides the cell and logs.
class BitrateClassifier {
 public:
  BitrateClassifier(std::uint32_t ceiling, std::shared_ptr<TargetBitrateCell> cell);

  // One tick over one statistics report.
  void on_report(const std::vector<RemoteInboundRtpStats>& entries);

  [[nodiscard]] NetworkClass current() const { return current_; }
  [[nodiscard]] std::optional<NetworkClass> candidate() const { return candidate_; }
  [[nodiscard]] std::uint8_t streak() const { return streak_; }

 private:
  void switch_to(NetworkClass next);

  std::uint32_t ceiling_;
  std::shared_ptr<TargetBitrateCell> cell_;
  NetworkClass current_ = NetworkClass::kWifiGood;
  std::optional<NetworkClass> candidate_;
  std::uint8_t streak_ = 0;
};

// The classifier task: logs "[adaptive] classifier started (ceiling … kbps)" and ticks every
// second, the first tick at once; late ticks follow at once. Ends only when cancelled.
boost::asio::awaitable<void> run_adaptive_classifier(std::shared_ptr<StatsSource> stats,
                                                     std::shared_ptr<TargetBitrateCell> cell, std::uint32_t ceiling);

// Owner of one running classifier task. Any thread; stop() (or destruction) cancels the task at
// its next suspension point. The task keeps its own references to the source and the cell.
class AdaptiveClassifierTask {
 public:
  static std::unique_ptr<AdaptiveClassifierTask> start(const boost::asio::any_io_executor& executor,
                                                       std::shared_ptr<StatsSource> stats,
                                                       std::shared_ptr<TargetBitrateCell> cell, std::uint32_t ceiling);
  ~AdaptiveClassifierTask();
  AdaptiveClassifierTask(const AdaptiveClassifierTask&) = delete;
  AdaptiveClassifierTask& operator=(const AdaptiveClassifierTask&) = delete;
  void stop();

  struct State;

 private:
  explicit AdaptiveClassifierTask(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace veltrun
