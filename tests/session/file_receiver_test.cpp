// Files a viewer sends on the native session, received by the app: a verified multi-chunk file,
// the consent before and after the first chunk, bad input of every kind, a full disk, that no
// byte reaches the disk before the user's answer, and that nothing but a finished, accepted file
// is ever left in the download folder.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>

#include "session/file_receiver.hpp"
#include "platform/received_file.hpp"

namespace veltrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string base64(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> text(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);  // NOLINT
  return text.get();
}

std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFFU);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The messages a viewer sends for `bytes`: its start, then 64 000-character chunks.
struct Sent {
  Json start;
  std::vector<Json> chunks;
};

Sent viewer_file(const std::string& id, const std::string& name, const std::string& bytes) {
  const std::string text = base64(bytes);
  Sent sent;
  const std::size_t total = (text.size() + kFileChunkChars - 1) / kFileChunkChars;
  sent.start = Json{{"type", "file-start"}, {"transferId", id},     {"fileName", name},
                    {"size", bytes.size()}, {"totalChunks", total}, {"sha256", sha256_hex(bytes)}};
  for (std::size_t i = 0; i < total; ++i)
    sent.chunks.push_back(Json{{"type", "file-chunk"}, {"transferId", id}, {"index", i},
                               {"chunk", text.substr(i * kFileChunkChars, kFileChunkChars)}, {"total", total}});
  return sent;
}

// A file as binary frames of `chunk` bytes after its start.
struct Framed {
  Json start;
  std::vector<std::string> frames;
};

Framed viewer_frames(const std::string& id, const std::string& name, const std::string& bytes,
                     std::size_t chunk = 65'536) {
  Framed sent;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) sent.frames.push_back(bytes.substr(at, chunk));
  sent.start = Json{{"type", "file-start"},
                    {"transferId", id},
                    {"fileName", name},
                    {"size", bytes.size()},
                    {"totalChunks", sent.frames.size()},
                    {"sha256", sha256_hex(bytes)},
                    {"chunkBytes", chunk}};
  return sent;
}

std::span<const std::uint8_t> as_frame(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};  // NOLINT
}

class FileReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "veltrun-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root_ = dir;
    folder_ = root_ / "Downloads";  // created by the receiver
    FileReceiver::Hooks hooks;
    hooks.folder = [this] { return folder_; };
    hooks.reply = [this](Json m) { (m["type"] == "file-accept" ? accepts_ : replies_).push_back(std::move(m)); };
    hooks.event = [this](Json e) { events_.push_back(std::move(e)); };
    receiver_ = std::make_unique<FileReceiver>(std::move(hooks));
  }
  void TearDown() override {
    receiver_.reset();
    fs::remove_all(root_);
  }

  void send(const Sent& sent) {
    receiver_->on_message(sent.start);
    for (const Json& chunk : sent.chunks) receiver_->on_message(chunk);
  }
  // Every file in the download folder (the hidden part files included).
  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  [[nodiscard]] std::vector<Json> events_of(const std::string& kind) const {
    std::vector<Json> out;
    for (const Json& e : events_)
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }

  fs::path root_;
  fs::path folder_;
  std::vector<Json> replies_;  // "file-ack"
  std::vector<Json> accepts_;  // "file-accept"
  std::vector<Json> events_;
  std::unique_ptr<FileReceiver> receiver_;
};

TEST_F(FileReceiverTest, KeepsAVerifiedMultiChunkFileOnceAcceptedBeforeOrAfterItsData) {
  const std::string bytes = random_bytes(5 * 48'000 + 1'234);
  for (const bool accept_first : {true, false}) {
    SCOPED_TRACE(accept_first ? "accepted at the offer" : "accepted after the first chunk");
    replies_.clear();
    accepts_.clear();
    events_.clear();
    fs::remove_all(folder_);
    const Sent sent = viewer_file("t1", "report.bin", bytes);
    receiver_->on_message(sent.start);
    ASSERT_EQ(events_of("offer").size(), 1U);
    EXPECT_EQ(events_of("offer")[0],
              (Json{{"transferId", "t1"}, {"kind", "offer"}, {"name", "report.bin"}, {"size", bytes.size()}}));
    if (!accept_first) {
      // The sender's first chunk is held in memory: nothing on the disk before the user said yes.
      receiver_->on_message(sent.chunks[0]);
      EXPECT_EQ(files(), std::vector<std::string>{});
      EXPECT_TRUE(replies_.empty());
      EXPECT_TRUE(accepts_.empty());
    }
    receiver_->decide("t1", true);
    EXPECT_EQ(accepts_, std::vector<Json>{(Json{{"type", "file-accept"}, {"transferId", "t1"}})});
    for (std::size_t i = accept_first ? 0 : 1; i < sent.chunks.size(); ++i) receiver_->on_message(sent.chunks[i]);
    ASSERT_EQ(replies_.size(), 1U);
    EXPECT_EQ(replies_[0], (Json{{"type", "file-ack"}, {"transferId", "t1"}, {"ok", true}}));
    const auto done = events_of("done");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0]["name"], "report.bin");
    EXPECT_EQ(done[0]["size"], bytes.size());
    EXPECT_EQ(done[0]["path"], (folder_ / "report.bin").string());
    EXPECT_EQ(files(), std::vector<std::string>{"report.bin"});
    EXPECT_EQ(read_file(folder_ / "report.bin"), bytes);
    EXPECT_EQ(receiver_->pending(), 0U);
  }
}

// A sender that does not wait for the answer: three offers, each pushing its chunks at once. One
// chunk each is held in memory; the next refuses the transfer. The download folder stays empty.
TEST_F(FileReceiverTest, NoByteReachesTheDiskBeforeTheAnswer) {
  const std::string bytes = random_bytes(3 * 65'536, 9);
  for (int i = 0; i < 3; ++i) {
    const std::string id = "early" + std::to_string(i);
    if (i % 2 == 0) {
      send(viewer_file(id, "big.bin", bytes));
    } else {
      const Framed framed = viewer_frames(id, "big.bin", bytes);
      receiver_->on_message(framed.start);
      for (const std::string& frame : framed.frames) receiver_->on_frame(as_frame(frame));
    }
    EXPECT_EQ(files(), std::vector<std::string>{}) << id;
  }
  ASSERT_EQ(replies_.size(), 3U);
  for (const Json& reply : replies_) {
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], kSentBeforeAnswer);
  }
  EXPECT_EQ(receiver_->pending(), 0U);
  EXPECT_FALSE(fs::exists(folder_));
  // Answers after the refusal change nothing.
  for (int i = 0; i < 3; ++i) receiver_->decide("early" + std::to_string(i), true);
  EXPECT_TRUE(accepts_.empty());
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(FileReceiverTest, ProgressIsThrottledAndNeverReplacesAFile) {
  const std::string bytes = random_bytes(20 * 48'000);
  const Sent sent = viewer_file("t", "a.txt", bytes);
  fs::create_directories(folder_);
  std::ofstream(folder_ / "a.txt") << "mine";
  const auto t0 = FileReceiver::Clock::now();
  receiver_->on_message(sent.start, t0);
  receiver_->decide("t", true);
  for (std::size_t i = 0; i < sent.chunks.size(); ++i) receiver_->on_message(sent.chunks[i], t0 + i * 30ms);
  // 19 chunks before the last over 570 ms: one event per 100 ms at most.
  const auto progress = events_of("progress");
  EXPECT_GE(progress.size(), 5U);
  EXPECT_LE(progress.size(), 7U);
  EXPECT_EQ(progress.back()["size"], bytes.size());
  EXPECT_EQ(read_file(folder_ / "a.txt"), "mine");
  EXPECT_EQ(read_file(folder_ / "a (1).txt"), bytes);
  EXPECT_EQ(events_of("done").at(0)["name"], "a (1).txt");
}

TEST_F(FileReceiverTest, AnEmptyFileIsKeptToo) {
  receiver_->on_message(viewer_file("e", "empty", "").start);
  receiver_->decide("e", true);
  EXPECT_EQ(files(), std::vector<std::string>{"empty"});
  EXPECT_EQ(replies_.at(0)["ok"], true);
}

// Each case: what the viewer sends after a valid start is changed, and the error it gets.
TEST_F(FileReceiverTest, BadInputFailsClearlyAndLeavesNothing) {
  const std::string bytes = random_bytes(3 * 48'000 + 10);
  const std::string damaged = kFileDamaged;
  struct Case {
    const char* what;
    std::function<void(Sent&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"larger than allowed",
       [](Sent& s) {
         s.start["size"] = kMaxTransferBytes + 1;
         s.chunks.clear();
       },
       file_too_large_text()},
      {"a negative size", [](Sent& s) { s.start["size"] = -1; }, damaged},
      {"a fractional size", [](Sent& s) { s.start["size"] = 10.5; }, damaged},
      {"a size as text", [](Sent& s) { s.start["size"] = "144010"; }, damaged},
      {"more chunks than the size needs", [](Sent& s) { s.start["totalChunks"] = 5; }, damaged},
      {"no chunk count", [](Sent& s) { s.start.erase("totalChunks"); }, damaged},
      {"binary frames announced, texts sent", [](Sent& s) { s.start["chunkBytes"] = 65'536; }, damaged},
      {"a malformed digest", [](Sent& s) { s.start["sha256"] = "abc"; }, damaged},
      {"another file's digest", [](Sent& s) { s.start["sha256"] = sha256_hex("other"); }, damaged},
      {"a smaller size than sent", [](Sent& s) { s.start["size"] = 3 * 48'000 + 9; }, damaged},
      {"a larger size than sent", [](Sent& s) { s.start["size"] = 3 * 48'000 + 11; }, damaged},
      {"fewer chunks than announced",
       [](Sent& s) {
         s.start["totalChunks"] = 3;
         s.chunks.pop_back();
       },
       damaged},
      {"a chunk repeated", [](Sent& s) { s.chunks.insert(s.chunks.begin() + 1, s.chunks[0]); }, damaged},
      {"chunks out of order", [](Sent& s) { std::swap(s.chunks[1], s.chunks[2]); }, damaged},
      {"a chunk too long", [](Sent& s) { s.chunks[0]["chunk"] = s.chunks[0]["chunk"].get<std::string>() + "AAAA"; },
       damaged},
      {"a chunk that is no Base64", [](Sent& s) { s.chunks[1]["chunk"] = std::string(64'000, '*'); }, damaged},
      {"a chunk without data", [](Sent& s) { s.chunks[1].erase("chunk"); }, damaged},
      {"a chunk with a flipped byte",
       [](Sent& s) {
         std::string text = s.chunks[2]["chunk"];
         text[100] = text[100] == 'A' ? 'B' : 'A';
         s.chunks[2]["chunk"] = text;
       },
       damaged},
      {"a path in the name", [](Sent& s) { s.start["fileName"] = "../../.bashrc"; }, kBadFileName},
      {"a folder in the name", [](Sent& s) { s.start["fileName"] = "sub/a.bin"; }, kBadFileName},
      {"a backslash path in the name", [](Sent& s) { s.start["fileName"] = "..\\a.bin"; }, kBadFileName},
      {"only dots as the name", [](Sent& s) { s.start["fileName"] = ".."; }, kBadFileName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replies_.clear();
    events_.clear();
    Sent sent = viewer_file("bad", "data.bin", bytes);
    c.change(sent);
    receiver_->on_message(sent.start);
    receiver_->decide("bad", true);
    for (const Json& chunk : sent.chunks) receiver_->on_message(chunk);
    ASSERT_EQ(replies_.size(), 1U);
    EXPECT_EQ(replies_[0], (Json{{"type", "file-ack"}, {"transferId", "bad"}, {"ok", false}, {"error", c.error}}));
    const auto failed = events_of("failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0]["error"], c.error);
    EXPECT_TRUE(events_of("done").empty());
    EXPECT_EQ(files(), std::vector<std::string>{}) << "left in the download folder";
    EXPECT_EQ(receiver_->pending(), 0U);
  }
}

TEST_F(FileReceiverTest, BinaryFramesKeepTheFileBesideATextTransfer) {
  // Before any binary start a frame is not a file's (an earlier viewer's input goes there).
  EXPECT_FALSE(receiver_->on_frame(as_frame(std::string{1, 2, 3})));
  const std::string framed_bytes = random_bytes(2 * 65'536 + 18'928, 3);
  const std::string text_bytes = random_bytes(2 * 48'000 + 5, 4);
  const Framed framed = viewer_frames("b1", "framed.bin", framed_bytes);
  const Sent text = viewer_file("t1", "text.bin", text_bytes);
  receiver_->on_message(framed.start);
  receiver_->on_message(text.start);
  receiver_->decide("b1", true);
  receiver_->decide("t1", true);
  // The text transfer's chunks come between the frames; the frames still belong to "b1".
  for (std::size_t i = 0; i < framed.frames.size(); ++i) {
    EXPECT_TRUE(receiver_->on_frame(as_frame(framed.frames[i])));
    if (i < text.chunks.size()) receiver_->on_message(text.chunks[i]);
  }
  ASSERT_EQ(replies_.size(), 2U);
  EXPECT_EQ(replies_[0], (Json{{"type", "file-ack"}, {"transferId", "b1"}, {"ok", true}}));
  EXPECT_EQ(replies_[1], (Json{{"type", "file-ack"}, {"transferId", "t1"}, {"ok", true}}));
  EXPECT_EQ(read_file(folder_ / "framed.bin"), framed_bytes);
  EXPECT_EQ(read_file(folder_ / "text.bin"), text_bytes);
  // A late frame of the finished transfer is taken and dropped, not read as input.
  EXPECT_TRUE(receiver_->on_frame(as_frame(framed.frames[0])));
  EXPECT_EQ(replies_.size(), 2U);
}

// Each case: the binary start or frames are changed; the viewer gets one failed answer, and the
// frames of a transfer refused at its start are dropped while the next file arrives whole.
TEST_F(FileReceiverTest, BadBinaryFramesFailClearlyAndLeaveNothing) {
  const std::string bytes = random_bytes(2 * 65'536 + 18'928, 5);
  const std::string damaged = kFileDamaged;
  struct Case {
    const char* what;
    std::function<void(Framed&)> change;
  };
  const std::vector<Case> cases = {
      {"frames smaller than allowed", [](Framed& f) { f.start["chunkBytes"] = kMinChunkBytes - 1; }},
      {"frames larger than allowed", [](Framed& f) { f.start["chunkBytes"] = kMaxChunkBytes + 1; }},
      {"a frame size as text", [](Framed& f) { f.start["chunkBytes"] = "65536"; }},
      {"fewer chunks than the frames need", [](Framed& f) { f.start["totalChunks"] = 2; }},
      {"a short frame", [](Framed& f) { f.frames[0].pop_back(); }},
      {"a long last frame", [](Framed& f) { f.frames.back() += 'x'; }},
      {"a flipped byte", [](Framed& f) { f.frames[1][100] = static_cast<char>(f.frames[1][100] ^ 1); }},
      {"a Base64 chunk instead of a frame", [](Framed& f) { f.frames.erase(f.frames.begin()); }},
      {"a path in the name", [](Framed& f) { f.start["fileName"] = "../a.bin"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replies_.clear();
    events_.clear();
    Framed sent = viewer_frames("bad", "data.bin", bytes);
    c.change(sent);
    receiver_->on_message(sent.start);
    receiver_->decide("bad", true);
    if (std::string(c.what) == "a Base64 chunk instead of a frame")
      receiver_->on_message(viewer_file("bad", "data.bin", bytes).chunks[0]);
    for (const std::string& frame : sent.frames) EXPECT_TRUE(receiver_->on_frame(as_frame(frame)));
    ASSERT_EQ(replies_.size(), 1U);
    EXPECT_EQ(replies_[0]["transferId"], "bad");
    EXPECT_EQ(replies_[0]["ok"], false);
    EXPECT_EQ(replies_[0]["error"], c.what == std::string("a path in the name") ? kBadFileName : damaged);
    EXPECT_EQ(files(), std::vector<std::string>{}) << "left in the download folder";
    EXPECT_EQ(receiver_->pending(), 0U);
    // The next binary file is not taken for the failed one's.
    const Framed next = viewer_frames("next", "next.bin", bytes, 4'096);
    receiver_->on_message(next.start);
    receiver_->decide("next", true);
    for (const std::string& frame : next.frames) receiver_->on_frame(as_frame(frame));
    ASSERT_EQ(replies_.size(), 2U);
    EXPECT_EQ(replies_[1], (Json{{"type", "file-ack"}, {"transferId", "next"}, {"ok", true}}));
    EXPECT_EQ(read_file(folder_ / "next.bin"), bytes);
    fs::remove(folder_ / "next.bin");
  }
}

TEST_F(FileReceiverTest, AtMostThreeAtOnce) {
  const std::string bytes = random_bytes(100'000);
  std::vector<Sent> sent;
  sent.reserve(4);
  for (int i = 0; i < 4; ++i) sent.push_back(viewer_file("t" + std::to_string(i), "f" + std::to_string(i), bytes));
  for (const Sent& s : sent) receiver_->on_message(s.start);
  ASSERT_EQ(replies_.size(), 1U);
  EXPECT_EQ(replies_[0]["transferId"], "t3");
  EXPECT_EQ(replies_[0]["error"], too_many_transfers_text());
  // The three taken still arrive whole.
  for (int i = 0; i < 3; ++i) {
    receiver_->decide(sent[i].start["transferId"], true);
    for (const Json& chunk : sent[i].chunks) receiver_->on_message(chunk);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"f0", "f1", "f2"}));
}

TEST_F(FileReceiverTest, RefusedTimedOutOrEndedWithTheSessionLeavesNothing) {
  const std::string bytes = random_bytes(4 * 48'000);
  const std::string refused = kFileRefused;
  const std::string timed_out = kReceiveTimedOut;
  struct Case {
    const char* what;
    std::function<void(FileReceiver&, const Sent&, FileReceiver::Clock::time_point)> act;
    std::optional<std::string> error;  // nothing: no answer (the session is gone)
  };
  const std::vector<Case> cases = {
      {"refused before the data",
       [](FileReceiver& r, const Sent& s, auto) {
         r.decide("t", false);
         for (const Json& c : s.chunks) r.on_message(c);  // late chunks are ignored
       },
       refused},
      {"refused with its first chunk held",
       [](FileReceiver& r, const Sent& s, auto) {
         r.on_message(s.chunks[0]);
         r.decide("t", false);
       },
       refused},
      {"never answered",
       [](FileReceiver& r, const Sent& s, auto t0) {
         r.on_message(s.chunks[0], t0 + 20s);
         r.expire(t0 + kReceiveIdleLimit + 20s);  // the idle limit counts once accepted
         r.expire(t0 + kConsentLimit - 1s);
         r.expire(t0 + kConsentLimit);
       },
       refused},
      {"the viewer stops sending",
       [](FileReceiver& r, const Sent& s, auto t0) {
         r.decide("t", true, t0);
         r.on_message(s.chunks[0], t0 + 10s);
         r.expire(t0 + 10s + kReceiveIdleLimit - 1s);
         r.expire(t0 + 10s + kReceiveIdleLimit);
       },
       timed_out},
      {"the session ends halfway",
       [](FileReceiver& r, const Sent& s, auto) {
         r.decide("t", true);
         r.on_message(s.chunks[0]);
         r.abort_all();
         r.on_message(s.chunks[1]);
       },
       std::nullopt},
      {"the session ends before the user answered",
       [](FileReceiver& r, const Sent& s, auto) {
         r.on_message(s.chunks[0]);
         r.abort_all();
         r.decide("t", true);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replies_.clear();
    events_.clear();
    const Sent sent = viewer_file("t", "x.bin", bytes);
    const auto t0 = FileReceiver::Clock::now();
    receiver_->on_message(sent.start, t0);
    c.act(*receiver_, sent, t0);
    if (c.error) {
      ASSERT_EQ(replies_.size(), 1U);
      EXPECT_EQ(replies_[0]["ok"], false);
      EXPECT_EQ(replies_[0]["error"], *c.error);
      EXPECT_EQ(events_of("failed").at(0)["error"], *c.error);
    } else {
      EXPECT_TRUE(replies_.empty());
    }
    EXPECT_TRUE(events_of("done").empty());
    EXPECT_EQ(files(), std::vector<std::string>{});
    EXPECT_EQ(receiver_->pending(), 0U);
  }
}

// A file size limit makes writes fail as a full disk does.
TEST_F(FileReceiverTest, AFullDiskFailsTheTransferAndRemovesItsPart) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 100'000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Sent sent = viewer_file("t", "big.bin", random_bytes(5 * 48'000));
  receiver_->on_message(sent.start);
  receiver_->decide("t", true);
  for (const Json& chunk : sent.chunks) receiver_->on_message(chunk);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_EQ(replies_.size(), 1U);
  EXPECT_EQ(replies_[0]["ok"], false);
  EXPECT_TRUE(replies_[0]["error"].get<std::string>().starts_with("받은 파일을 저장하지 못했습니다 ("));
  EXPECT_EQ(files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace veltrun
