#include "media/adaptive.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/log.hpp"

namespace veltrun {
namespace {

NetworkClass rtt_class(double rtt_ms) {
  if (rtt_ms < 5) return NetworkClass::kLan;
  if (rtt_ms < 30) return NetworkClass::kWifiGood;
  if (rtt_ms < 100) return NetworkClass::kWifiBad;
  return NetworkClass::kCritical;
}

NetworkClass loss_class(double loss) {
  if (loss < 0.001) return NetworkClass::kLan;
  if (loss < 0.02) return NetworkClass::kWifiGood;
  if (loss < 0.08) return NetworkClass::kWifiBad;
  return NetworkClass::kCritical;
}

// The class of the last entry that gives a round-trip time, or nothing.
std::optional<NetworkClass> classify(const std::vector<RemoteInboundRtpStats>& entries) {
  std::optional<NetworkClass> result;
  for (const auto& e : entries) {
    double rtt_s = 0;
    if (e.round_trip_time) {
      rtt_s = *e.round_trip_time;
    } else if (e.round_trip_time_measurements > 0) {
      rtt_s = e.total_round_trip_time / static_cast<double>(e.round_trip_time_measurements);
    } else {
      continue;
    }
    if (!std::isfinite(rtt_s) || rtt_s < 0) continue;  // a malformed report says nothing
    const double loss = std::isfinite(e.fraction_lost) ? std::max(e.fraction_lost, 0.0) : 0.0;
    result = std::max(rtt_class(rtt_s * 1000.0), loss_class(loss));
  }
  return result;
}

}  // namespace

std::string_view network_class_name(NetworkClass c) {
  switch (c) {
    case NetworkClass::kLan: return "LAN";
    case NetworkClass::kWifiGood: return "WiFi-good";
    case NetworkClass::kWifiBad: return "WiFi-bad";
    case NetworkClass::kCritical: return "critical";
  }
  return "critical";
}

std::uint32_t network_class_bitrate(NetworkClass c) {
  switch (c) {
    case NetworkClass::kLan: return 12'000'000;
    case NetworkClass::kWifiGood: return 6'000'000;
    case NetworkClass::kWifiBad: return 2'500'000;
    case NetworkClass::kCritical: return 1'200'000;
  }
  return 1'200'000;
}

BitrateClassifier::BitrateClassifier(std::uint32_t ceiling, std::shared_ptr<TargetBitrateCell> cell)
    : ceiling_(ceiling), cell_(std::move(cell)) {}

void BitrateClassifier::on_report(const std::vector<RemoteInboundRtpStats>& entries) {
  const auto measured = classify(entries);
  if (!measured) return;
  const NetworkClass c = *measured;
  if (c == NetworkClass::kCritical) {  // at once; the streak being observed is kept
    switch_to(c);
    return;
  }
  if (!candidate_ || *candidate_ == c) {
    const int previous = candidate_ ? streak_ : 0;
    streak_ = static_cast<std::uint8_t>(std::min(previous + 1, 255));
    candidate_ = c;
    if (streak_ >= 3) switch_to(c);
  } else {
    candidate_ = c;
    streak_ = 1;
  }
}

void BitrateClassifier::switch_to(NetworkClass next) {
  if (next == current_) return;
  const std::uint32_t rate = std::min(ceiling_, network_class_bitrate(next));
  cell_->store(rate);
  log::info(log::kAdaptive, "[adaptive] {} → {} ({} kbps)", network_class_name(current_), network_class_name(next),
            rate / 1000);
  current_ = next;
}

boost::asio::awaitable<void> run_adaptive_classifier(std::shared_ptr<StatsSource> stats,
                                                     std::shared_ptr<TargetBitrateCell> cell, std::uint32_t ceiling) {
  log::info(log::kAdaptive, "[adaptive] classifier started (ceiling {} kbps)", ceiling / 1000);
  BitrateClassifier classifier(ceiling, std::move(cell));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    classifier.on_report(co_await stats->remote_inbound_rtp());
    next_tick += std::chrono::seconds(1);  // a fixed schedule: missed ticks follow at once
    timer.expires_at(next_tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

struct AdaptiveClassifierTask::State {
  explicit State(const boost::asio::any_io_executor& executor) : strand(boost::asio::make_strand(executor)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal cancel;  // used on the strand only
};

std::unique_ptr<AdaptiveClassifierTask> AdaptiveClassifierTask::start(const boost::asio::any_io_executor& executor,
                                                                      std::shared_ptr<StatsSource> stats,
                                                                      std::shared_ptr<TargetBitrateCell> cell,
                                                                      std::uint32_t ceiling) {
  auto state = std::make_shared<State>(executor);
  boost::asio::post(state->strand, [state, stats = std::move(stats), cell = std::move(cell), ceiling]() mutable {
    boost::asio::co_spawn(state->strand, run_adaptive_classifier(std::move(stats), std::move(cell), ceiling),
                          boost::asio::bind_cancellation_slot(state->cancel.slot(), boost::asio::detached));
  });
  return std::unique_ptr<AdaptiveClassifierTask>(new AdaptiveClassifierTask(std::move(state)));
}

AdaptiveClassifierTask::AdaptiveClassifierTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

AdaptiveClassifierTask::~AdaptiveClassifierTask() { stop(); }

void AdaptiveClassifierTask::stop() {
  boost::asio::post(state_->strand, [state = state_] { state->cancel.emit(boost::asio::cancellation_type::terminal); });
}

}  // namespace veltrun
