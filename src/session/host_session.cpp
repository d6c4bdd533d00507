/*
 * Runs one WebRTC session with one peer, either offering video, input and transfer channels
 * (`start`) or answering the peer's offer (`answer_offer`). Both go through `build`, which ties
 * the connection's callbacks to the session, and both leave their SDP in `description_` until
 * `send_description` emits it with the candidates held so far. Callbacks may come on GStreamer
 * threads, so channel replies and closings are posted to `executor_`. The rights sit in atomics
 * that `set_rights` writes and the channel handlers read message by message. `closed_` lets a
 * single caller do the teardown.
 */
#include "session/host_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "input/input_events.hpp"

namespace veltrun {
namespace {

constexpr const char* kInputChannel = "input";
// Keys and buttons: reliable and ordered, so a release is never lost. Viewers that do not know
// it keep sending everything on the input channel.
constexpr const char* kKeyChannel = "input-keys";

Json candidate_message(const std::string& peer_id, std::string line, unsigned mline) {
  Json candidate = Json::object();
  candidate["candidate"] = std::move(line);
  candidate["sdpMid"] = "";
  candidate["sdpMLineIndex"] = mline;  // always 0 with max-bundle
  candidate["usernameFragment"] = nullptr;
  Json message = Json::object();
  message["type"] = "ice_candidate";
  message["targetId"] = peer_id;
  message["candidate"] = std::move(candidate);
  return message;
}

Json sdp_message(const char* type, const std::string& peer_id, std::string sdp) {
  Json message = Json::object();
  message["type"] = type;
  message["targetId"] = peer_id;
  message["sdp"] = std::move(sdp);
  return message;
}

}  // namespace

// Maps a viewer's "set-quality" message to bounds: "medium" gives 2 000 000 bit/s and 30 frames a
// second. An unknown level such as "ultra" gives nullopt just like a message of another type, so
// the input channel's handler then goes on to treat it as a monitor request or an input event.
std::optional<QualityBounds> quality_bounds(const Json& message) {
  if (!message.is_object() || message.value("type", Json()) != "set-quality") return std::nullopt;
  const Json level = message.value("quality", Json());
  if (level == "auto") return QualityBounds{};
  if (level == "high") return QualityBounds{8'000'000, 60};
  if (level == "medium") return QualityBounds{2'000'000, 30};
  if (level == "low") return QualityBounds{500'000, 15};
  return std::nullopt;
}

HostSession::HostSession(Private, std::string peer_id, boost::asio::any_io_executor executor)
    : peer_id_(std::move(peer_id)), executor_(std::move(executor)) {}

// A session that was closed before has nothing left to do here. Aborting files, releasing held
// input and calling `on_closed_` are not part of this path; they need an earlier close.
HostSession::~HostSession() {
  // Normally closed by its owner on a runtime thread. This may be a webrtcbin thread, so only
  // the media is stopped here; the peer connection releases its pipeline on GStreamer's worker.
  if (closed_.exchange(true)) return;
  std::unique_ptr<HostMedia> media;
  {
    std::lock_guard lock(media_mutex_);
    media = std::move(media_);
  }
  if (media) media->stop();
}

// The session owns the peer connection, which keeps these handlers. They therefore hold the
// session weakly: a strong pointer would form a cycle and neither object would ever be destroyed.
Result<std::shared_ptr<HostSession>> HostSession::build(const std::vector<IceServer>& servers, std::string peer_id,
                                                        SignalEmit emit, boost::asio::any_io_executor executor) {
  auto session = std::make_shared<HostSession>(Private{}, std::move(peer_id), std::move(executor));
  std::weak_ptr<HostSession> weak = session;
  PeerHandlers handlers;
  // Set before the connection exists, because `on_local_candidate` calls it as soon as candidates
  // may go out.
  session->emit_ = std::move(emit);
  handlers.on_local_candidate = [weak, peer = session->peer_id_](std::string line, unsigned mline) {
    if (auto self = weak.lock()) self->on_local_candidate(candidate_message(peer, std::move(line), mline));
  };
  handlers.on_state = [weak](ConnectionState state) {
    if (auto self = weak.lock()) self->on_state(state);
  };
  auto peer = PeerConnection::create(servers, std::move(handlers));
  if (!peer) return fail(peer.error());
  session->peer_ = std::move(*peer);
  return session;
}

// Candidates gathered before the offer or answer was released wait in `held_candidates_`. Later
// ones go straight out, with the lock already given back so that `emit_` never runs under it.
void HostSession::on_local_candidate(Json message) {
  {
    std::lock_guard lock(candidates_mutex_);
    if (!description_sent_) {
      held_candidates_.push_back(std::move(message));
      return;
    }
  }
  emit_(message);
}

// Does nothing while no description is stored, after the session closed, or on a second call,
// since the first one empties `description_`.
void HostSession::send_description() {
  std::optional<Json> description;
  std::vector<Json> held;
  {
    std::lock_guard lock(candidates_mutex_);
    if (!description_ || closed()) return;
    // The flag and the held list change under one lock. A candidate arriving meanwhile is either
    // in the list taken here or sees the flag and is emitted by its own thread, so none is lost or
    // sent twice.
    description.swap(description_);
    description_sent_ = true;
    held.swap(held_candidates_);
  }
  emit_(*description);
  for (const Json& candidate : held) emit_(candidate);
}

// The text is made on the calling thread, so `message` need not outlive the call. Whether the
// session still lives, is open and has its channel is tested when the posted task runs; if not,
// the text is dropped.
void HostSession::send_on_channel(const Json& message) {
  boost::asio::post(executor_, [weak = weak_from_this(), text = message.dump()] {
    auto self = weak.lock();
    if (!self || self->closed() || !self->input_channel_) return;
    if (auto sent = self->input_channel_->send_text(text); !sent)
      log::debug(log::kWebrtc, "[webrtc] {}", sent.error());
  });
}

// The receiver's reply hook: both "file-accept" and "file-ack" leave through here. A message that
// cannot be encoded is not sent.
void HostSession::send_file_ack(const Json& message) {
  auto text = encode_transfer_message(message);
  if (text) send_on_transfer_channel(std::move(*text));
}

void HostSession::send_on_transfer_channel(std::string text) {
  boost::asio::post(executor_, [weak = weak_from_this(), text = std::move(text)] {
    auto self = weak.lock();
    if (!self || self->closed() || !self->transfer_channel_) return;
    if (auto sent = self->transfer_channel_->send_text(text); !sent)
      log::debug(log::kWebrtc, "[webrtc] {}", sent.error());
  });
}

// A one-shot timer that arms a new one after each round; its handler holds the timer, which would
// otherwise be destroyed and cancelled on return. With a round every 5 s, a transfer past its 30 s
// idle limit is given up after at most about 35 s. The chain ends by itself once the session is
// closed or gone.
void HostSession::watch_file_transfers() {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, std::chrono::seconds(5));
  timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    auto files = self ? self->file_receiver() : nullptr;
    if (ec || !files || self->closed()) return;
    files->expire();
    self->watch_file_transfers();
  });
}

// Call this before the transfer channel opens: its open handler announces binary frames only if a
// receiver exists by then. Without a receiver, file messages go to the page's transfer handler
// instead.
void HostSession::receive_files(std::function<std::filesystem::path()> download_folder,
                                std::function<void(const std::string& peer_id, Json event)> on_event) {
  FileReceiver::Hooks files;
  files.folder = std::move(download_folder);
  // Weak because the session owns the receiver that owns this hook. The event hook below needs no
  // session, only its own copy of the peer id.
  files.reply = [weak = weak_from_this()](const Json& message) {
    if (auto self = weak.lock()) self->send_file_ack(message);
  };
  files.event = [peer = peer_id_, emit = std::move(on_event)](Json event) { emit(peer, std::move(event)); };
  {
    std::lock_guard lock(files_mutex_);
    files_ = std::make_shared<FileReceiver>(std::move(files));
  }
  watch_file_transfers();
}

// Returns a shared pointer rather than a reference, so a caller on the channel's thread can go on
// using the receiver after the lock is released. Null until `receive_files` was called.
std::shared_ptr<FileReceiver> HostSession::file_receiver() const {
  std::lock_guard lock(files_mutex_);
  return files_;
}

void HostSession::decide_file(const std::string& transfer_id, bool accept) {
  if (auto files = file_receiver()) files->decide(transfer_id, accept);
}

// Failed and closed end the session without delay, while a disconnected connection gets
// `disconnected_grace_` to recover.
void HostSession::on_state(ConnectionState state) {
  // Numbers the state changes so a grace timer can tell whether it is still current. If
  // "disconnected" is change 3 and "connected" change 4, the timer started at 3 finds 4 and does
  // nothing, which is why no timer has to be cancelled.
  const std::uint64_t change = ++state_changes_;
  // Called on a webrtcbin thread, where the pipeline cannot be stopped: the runtime does it.
  if (state == ConnectionState::failed || state == ConnectionState::closed) {
    boost::asio::post(executor_, [weak = weak_from_this(), state] {
      if (auto self = weak.lock())
        self->close_by_itself(state == ConnectionState::failed ? "connection-failed" : "connection-closed");
    });
    return;
  }
  if (state != ConnectionState::disconnected) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, disconnected_grace_);
  timer->async_wait([timer, weak = weak_from_this(), change](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_changes_.load() != change) return;  // it recovered or moved on
    log::info(log::kWebrtc, "[webrtc] connection with peer {} lost for {} ms", self->peer_id_,
              self->disconnected_grace_.count());
    self->close_by_itself("connection-lost");
  });
}

// Only the call that really closes the session reports it, so `on_closed_` runs at most once.
// After an owner's own `close` it does not run at all.
void HostSession::close_by_itself(std::string_view reason) {
  if (close_once() && on_closed_) on_closed_(peer_id_, reason);
}

// May be called repeatedly, to grant or to withdraw. The flags change before running transfers are
// aborted, so a "file-start" checked after that point is already refused.
void HostSession::set_rights(SessionRights rights) {
  may_view_.store(rights.view);
  may_control_.store(rights.control);
  may_clipboard_.store(rights.clipboard);
  // The exchange yields the previous value, so transfers are aborted only when the right goes from
  // granted to withdrawn and not on each call without it.
  const bool had_files = may_files_.exchange(rights.files);
  if (track_) track_->set_open(rights.view);
  if (had_files && !rights.files)
    if (auto files = file_receiver()) files->abort_all();
  log::info(log::kWebrtc, "[webrtc] rights of peer {}: view={} control={} clipboard={} files={}", peer_id_, rights.view,
            rights.control, rights.clipboard, rights.files);
  tell_viewer_rights();
}

// The viewer offers only what it was given; before anything is granted it hears nothing.
void HostSession::tell_viewer_rights() {
  const SessionRights granted = rights();
  if (granted.view) send_on_transfer_channel(session_rights_message(granted).dump());
}

SessionRights HostSession::rights() const {
  return SessionRights{may_view_.load(), may_control_.load(), may_clipboard_.load(), may_files_.load()};
}

// An answering session has no track and reports 0 pictures.
DroppedCounts HostSession::dropped() const {
  return DroppedCounts{track_ ? track_->samples_withheld() : 0, dropped_input_.load(), dropped_clipboard_.load(),
                       dropped_files_.load()};
}

// Asked for each input event, so a withdrawn right takes effect with the next one. Each refusal is
// counted for the closing log line.
bool HostSession::admit_input() {
  if (may_control_.load()) return true;
  dropped_input_.fetch_add(1);
  return false;
}

// Sorts messages into two rights: "clipboard-text" needs the clipboard right, and any other type
// except a proof needs the files right, unknown types included. Binary frames do not pass here;
// the receiver takes them only for a "file-start" that did.
bool HostSession::admit_transfer(const Json& message) {
  if (is_proof_message(message)) return true;  // what the rights are granted on
  const bool clipboard = message.value("type", Json()) == "clipboard-text";
  if (clipboard ? may_clipboard_.load() : may_files_.load()) return true;
  (clipboard ? dropped_clipboard_ : dropped_files_).fetch_add(1);
  return false;
}

// Without media, before the pipeline has started or after closing, the bounds are logged but not
// kept. The lock stops a closing thread from taking `media_` away during the call.
void HostSession::set_quality(QualityBounds bounds) {
  std::lock_guard lock(media_mutex_);
  if (media_) media_->set_quality(bounds.max_bitrate, bounds.max_fps);
  log::info(log::kWebrtc, "[webrtc] quality bounds: {} kbps, {} fps (0: none)", bounds.max_bitrate / 1000,
            bounds.max_fps);
}

// Creates the three channels and stores each as soon as it exists. On the first failure it returns
// with the earlier ones still in place, and `start` then closes the session. The handlers copy the
// callbacks they need, because they outlive the references passed in.
Result<void> HostSession::open_channels(const InputHandler& input, const MonitorRequests& monitors,
                                        const TransferHandler& transfer,
                                        const std::function<void(const std::string&)>& transfer_open) {
  std::weak_ptr<HostSession> weak = weak_from_this();
  DataChannelHandlers channel_handlers;
  channel_handlers.on_open = [weak, monitors](std::string_view label) {
    log::info(log::kWebrtc, "[webrtc] data channel open: {}", label);
    // The viewer shows its monitor buttons from this list.
    if (auto self = weak.lock()) {
      if (auto list = monitor_list_reply(monitors)) self->send_on_channel(*list);
    }
  };
  // The order decides who gets a message: quality levels first, then monitor requests, and what
  // remains is input. Only that last group is checked against the control right. A payload that
  // does not decode is dropped.
  channel_handlers.on_message = [input, weak, monitors](std::span<const std::uint8_t> payload, bool binary) {
    auto event = decode_input_message(payload, binary);
    if (!event) return;
    if (auto bounds = quality_bounds(*event)) {
      if (auto self = weak.lock()) self->set_quality(*bounds);
      return;
    }
    if (!is_monitor_request(*event)) {
      if (auto self = weak.lock(); self && self->admit_input()) input(*event);
      return;
    }
    if (auto reply = handle_monitor_request(*event, monitors))
      if (auto self = weak.lock()) self->send_on_channel(*reply);
  };
  // The key channel is read like the input channel: a viewer of an earlier version may take it
  // for its only channel.
  DataChannelHandlers key_handlers;
  key_handlers.on_open = [](std::string_view label) { log::info(log::kWebrtc, "[webrtc] data channel open: {}", label); };
  key_handlers.on_message = channel_handlers.on_message;
  // Clipboard and file messages go to the page. Anything else is read like the input channel:
  // a viewer of an earlier version takes the last channel it is offered for its only one.
  DataChannelHandlers transfer_handlers;
  transfer_handlers.on_open = [weak, transfer_open](std::string_view label) {
    log::info(log::kWebrtc, "[webrtc] data channel open: {}", label);
    auto self = weak.lock();
    if (!self) return;
    // A viewer that hears this sends its files as binary frames (no Base64, no JSON per chunk).
    if (self->file_receiver()) self->send_on_transfer_channel(file_options().dump());
    // Rights granted before the channel opened could not be delivered then, so they are told again
    // here.
    self->tell_viewer_rights();
    if (transfer_open) transfer_open(self->peer_id_);
  };
  transfer_handlers.on_message = [weak, transfer, input_message = channel_handlers.on_message](
                                     std::span<const std::uint8_t> payload, bool binary) {
    // A frame goes to the receiver before any decoding. When the receiver answers false, no file
    // was announced with frames, and the payload continues below as a transfer message or input.
    if (binary) {
      auto self = weak.lock();
      if (!self || self->closed()) return;
      if (auto files = self->file_receiver(); files && files->on_frame(payload)) return;
    }
    if (auto message = decode_transfer_message(payload, binary)) {
      auto self = weak.lock();
      if (!self || self->closed() || !self->admit_transfer(*message)) return;
      // Files are received here, each chunk written before the next message is taken: nothing
      // of ours queues up between the channel and the disk, and the page carries no file data.
      if (auto files = self->file_receiver(); files && is_file_receive_message(*message))
        files->on_message(*message);
      else if (transfer)
        transfer(self->peer_id_, *message);
      return;
    }
    input_message(payload, binary);
  };
  // Moved only now, after the key and transfer handlers took their copies of `on_message`; moving
  // it earlier could leave them with an empty function.
  auto channel = peer_->create_data_channel(kInputChannel, std::move(channel_handlers));
  if (!channel) return fail(channel.error());
  input_channel_ = *channel;
  auto keys = peer_->create_data_channel(kKeyChannel, std::move(key_handlers), PeerConnection::Delivery::reliable);
  if (!keys) return fail(keys.error());
  key_channel_ = *keys;
  auto transfers =
      peer_->create_data_channel(kTransferChannel, std::move(transfer_handlers), PeerConnection::Delivery::reliable);
  if (!transfers) return fail(transfers.error());
  transfer_channel_ = *transfers;
  log::info(log::kWebrtc, "[webrtc] data channel: label={}", input_channel_->label());
  log::info(log::kWebrtc, "[webrtc] data channel: label={}", key_channel_->label());
  log::info(log::kWebrtc, "[webrtc] data channel: label={}", transfer_channel_->label());
  return {};
}

// Builds an offering session in a fixed order: track, channels, hooks, connection start, media,
// offer. The track and channels come before the offer so that its SDP describes them. The offer is
// only stored, so the caller has to call `send_description` to get it out.
boost::asio::awaitable<Result<std::shared_ptr<HostSession>>> HostSession::start(
    HostSessionConfig config, std::vector<IceServer> servers, std::string peer_id, SignalEmit emit,
    std::shared_ptr<std::atomic<std::size_t>> monitor_index, HostSessionHooks hooks) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto built = build(servers, std::move(peer_id), std::move(emit), executor);
  if (!built) co_return fail(built.error());
  std::shared_ptr<HostSession> session = std::move(*built);
  // From here on a failure must close the session, which stops whatever was already started.
  // `close` does not call `on_closed_`, so the caller learns of the failure from the result alone.
  const auto give_up = [&](const std::string& error) -> Result<std::shared_ptr<HostSession>> {
    session->close();
    return fail(error);
  };

  auto track = session->peer_->add_h264_track();
  if (!track) co_return give_up(track.error());
  session->track_ = *track;
  session->track_->set_open(false);  // no picture until the page grants the view

  InputHandler input = hooks.input ? std::move(hooks.input) : InputHandler(&handle_input_event);
  // `monitor_index` is copied here and moved into the media context further down, so the viewer's
  // monitor requests and the capture work on the same cell.
  MonitorRequests monitors{hooks.list_monitors ? std::move(hooks.list_monitors) : &list_platform_monitors,
                           monitor_index};
  if (auto opened = session->open_channels(input, monitors, hooks.on_transfer_message, hooks.on_transfer_open); !opened)
    co_return give_up(opened.error());
  // These are in place before the connection starts, because a state change after that can lead to
  // a close, which reads them.
  session->release_input_ = hooks.release_input ? std::move(hooks.release_input) : &release_held_input;
  session->on_closed_ = std::move(hooks.on_closed);
  if (hooks.disconnected_grace.count() > 0) session->disconnected_grace_ = hooks.disconnected_grace;

  if (auto ok = session->peer_->start(); !ok) co_return give_up(ok.error());

  // Keeps the configuration's rule of at least one frame a second before the media sees it.
  if (config.fps == 0) config.fps = 1;
  auto media = hooks.media ? hooks.media(HostMediaContext{config, std::move(monitor_index), session->track_,
                                                          session->peer_, executor, hooks.blocking_executor, nullptr})
                           : Result<std::unique_ptr<HostMedia>>(fail("no media pipeline"));
  if (!media) co_return give_up(media.error());
  {
    // The channel handlers and a close may reach `media_` from other threads, so it is stored
    // under the lock they use.
    std::lock_guard lock(session->media_mutex_);
    session->media_ = std::move(*media);
  }

  auto offer = co_await session->peer_->create_offer();
  if (!offer) co_return give_up(offer.error());
  session->description_ = sdp_message("offer", session->peer_id_, std::move(*offer));
  co_return session;
}

// Adds no track, channels or media of its own, so those members stay null and the other methods
// test for that; `send_transfer`, for one, fails on such a session.
boost::asio::awaitable<Result<std::shared_ptr<HostSession>>> HostSession::answer_offer(std::vector<IceServer> servers,
                                                                                       std::string peer_id,
                                                                                       std::string offer_sdp,
                                                                                       SignalEmit emit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto built = build(servers, std::move(peer_id), std::move(emit), executor);
  if (!built) co_return fail(built.error());
  std::shared_ptr<HostSession> session = std::move(*built);
  if (auto ok = session->peer_->start(); !ok) {
    session->close();
    co_return fail(ok.error());
  }
  auto answer = co_await session->peer_->accept_offer(std::move(offer_sdp));
  if (!answer) {
    session->close();
    co_return fail(answer.error());
  }
  session->description_ = sdp_message("answer", session->peer_id_, std::move(*answer));
  co_return session;
}

boost::asio::awaitable<Result<void>> HostSession::apply_answer(std::string sdp) {
  co_return co_await peer_->apply_answer(std::move(sdp));
}

Result<void> HostSession::add_remote_candidate(const IceCandidateInit& candidate) {
  return peer_->add_remote_candidate(candidate);
}

// Sends first and then holds the caller back while the channel's buffer is too full. Up to
// `kTransferPauseAbove` it returns at once; above that it waits until the buffer falls below
// `kTransferResumeBelow`, so a caller that awaits each message cannot pile up data without limit.
boost::asio::awaitable<Result<void>> HostSession::send_transfer(Json message) {
  auto text = encode_transfer_message(message);
  if (!text) co_return fail(text.error());
  const auto channel = transfer_channel_;
  if (!channel || closed()) co_return fail("the session is closed");
  if (auto sent = channel->send_text(*text); !sent) co_return fail(sent.error());
  if (channel->buffered_amount() <= kTransferPauseAbove) co_return Result<void>();
  // Polled: the channel's low-water signal comes on a GStreamer thread and may come before we
  // would wait for it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kTransferDrainLimit;
  while (!closed() && channel->buffered_amount() >= kTransferResumeBelow) {
    // The message itself was handed to the channel before the wait, so this failure means the
    // buffer did not drain in time, not that nothing was sent.
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("the viewer takes no more data");
    timer.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    // A cancelled wait arrives in `ec` instead of as an exception and ends the call with an error
    // result.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return fail("the session is closed");
  }
  co_return Result<void>();
}

void HostSession::close() { close_once(); }

// The exchange picks one winner among the owner, a state change and the destructor. A caller that
// gets false returns at once, possibly while the winner is still tearing down.
bool HostSession::close_once() {
  if (closed_.exchange(true)) return false;
  std::unique_ptr<HostMedia> media;
  {
    std::lock_guard lock(media_mutex_);
    // Taken out under the lock but stopped outside it: `stop` waits for the media's threads, and
    // `set_quality` would be blocked for that whole time.
    media = std::move(media_);
  }
  // Media first: the pump stops writing before the track goes away.
  if (media) media->stop();
  if (peer_) peer_->close();
  if (auto files = file_receiver()) files->abort_all();  // after the channel is closed: no chunk can follow
  if (release_input_) release_input_();  // after the channel is closed: no event can follow
  // Read last, when the media and the connection are closed, so the log shows the session's
  // totals.
  const DroppedCounts drops = dropped();
  log::info(log::kWebrtc,
            "[webrtc] session with peer {} closed; dropped without rights: {} pictures, {} input, {} clipboard, "
            "{} file messages",
            peer_id_, drops.pictures, drops.input, drops.clipboard, drops.files);
  return true;
}

}  // namespace veltrun
