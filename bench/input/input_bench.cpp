// Cost of one input event on the caller's thread, from JSON text to requests sent to the X
// server: parse, dispatch, monitor listing (pointer events), keyboard-map lookup (keys), XTest.
// Runs its own Xvfb. Prints p50 / p99 / max in microseconds per kind of event.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "input/compact_event.hpp"
#include "input/input_events.hpp"
#include "support/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5000;

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  return {at(0.5), at(0.99), us.back()};
}

// Times `texts[i % size]` parsed and handled, kRounds times.
Figures time_texts(const std::vector<std::string>& texts) {
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const std::string& text = texts[static_cast<std::size_t>(i) % texts.size()];
    const auto start = Clock::now();
    veltrun::handle_input_event(veltrun::Json::parse(text));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return figures(std::move(us));
}

Figures time_compact(const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const auto& m = messages[static_cast<std::size_t>(i) % messages.size()];
    const auto start = Clock::now();
    if (auto event = veltrun::read_compact_event(m)) veltrun::handle_input_event(*event);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return figures(std::move(us));
}

void print(const char* what, const Figures& f) {
  fmt::print("{:<34} p50 {:7.1f} us   p99 {:7.1f} us   max {:8.1f} us\n", what, f.p50, f.p99, f.max);
}

}  // namespace

int main() {
  veltrun::test::Xvfb xvfb;
  veltrun::handle_input_event(veltrun::Json::parse(R"({"eventType":"mousemove","x":1,"y":1})"));  // warm-up

  std::vector<std::string> moves;
  for (int i = 0; i < 64; ++i) {
    moves.push_back(fmt::format(R"({{"eventType":"mousemove","nx":{},"ny":{},"x":{},"y":{},"button":0}})",
                                i / 64.0, 1 - i / 64.0, i * 30, 1080 - i * 16));
  }
  print("mousemove (JSON text)", time_texts(moves));

  std::vector<std::vector<std::uint8_t>> compact;
  for (const auto& text : moves) compact.push_back(*veltrun::write_compact_event(veltrun::Json::parse(text)));
  print("mousemove (compact form)", time_compact(compact));

  print("key a down/up (JSON text)", time_texts({R"({"eventType":"keydown","key":"a","code":"KeyA"})",
                                                 R"({"eventType":"keyup","key":"a","code":"KeyA"})"}));
  print("key Enter down/up (JSON text)", time_texts({R"({"eventType":"keydown","key":"Enter","code":"Enter"})",
                                                     R"({"eventType":"keyup","key":"Enter","code":"Enter"})"}));
  print("wheel 3 notches (JSON text)", time_texts({R"({"eventType":"wheel","deltaX":0,"deltaY":120})"}));
  return 0;
}
