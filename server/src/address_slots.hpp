#pragma once
// What each source address holds, capped: its open connections and the bytes their send queues
// hold. A connection takes an HTTP slot when it is accepted (few per address: idle sockets cost
// a descriptor each), turns it into a WebSocket slot when it upgrades, and gives it back, with
// whatever its queue still counts, by the slot's destructor. Addresses are address_key()s, so an
// IPv6 network counts as one address.
// Thread: the event loop only. Lifetime: outlives every slot it handed out.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "metrics.hpp"

namespace veltrun::server {

class AddressSlots;

struct AddressLimits {
  std::size_t websockets = 64;                 // open WebSocket connections per address
  std::size_t http = 16;                       // connections per address not upgraded (yet)
  std::size_t queued_bytes = 16 << 20;         // unsent bytes of one address's connections
  std::size_t total_queued_bytes = 256 << 20;  // unsent bytes of all connections
};

class AddressSlot {
 public:
  AddressSlot(AddressSlot&& other) noexcept;
  AddressSlot& operator=(AddressSlot&& other) noexcept;
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;
  ~AddressSlot();

  [[nodiscard]] const std::string& address() const { return entry_->first; }
  // Turns an HTTP slot into a WebSocket slot; false (and still an HTTP slot) when the address
  // holds the maximum of WebSockets already.
  bool upgrade();

  // Send queue bytes. Whether `bytes` more fit the address's share and the total; counting them
  // and giving them back.
  [[nodiscard]] bool room_for(std::size_t bytes) const;
  void add_queued(std::size_t bytes);
  void remove_queued(std::size_t bytes);
  [[nodiscard]] std::size_t queued() const { return queued_; }

 private:
  friend class AddressSlots;
  struct Usage {
    std::size_t http = 0;
    std::size_t websockets = 0;
    std::size_t queued_bytes = 0;
  };
  using Entry = std::pair<const std::string, Usage>;
  AddressSlot(AddressSlots* owner, Entry* entry, bool websocket)
      : owner_(owner), entry_(entry), websocket_(websocket) {}
  AddressSlots* owner_;
  Entry* entry_;  // elements of an unordered_map stay where they are until erased
  std::size_t queued_ = 0;
  bool websocket_;
};

class AddressSlots {
 public:
  // The total of queued bytes is kept in metrics.send_queue_bytes.
  AddressSlots(const AddressLimits& limits, Metrics& metrics) : limits_(limits), metrics_(metrics) {}
  AddressSlots(const AddressSlots&) = delete;
  AddressSlots& operator=(const AddressSlots&) = delete;

  // A slot for a connection just accepted from `address`; nothing when it holds the maximum of
  // connections not upgraded already.
  std::optional<AddressSlot> take_http(const std::string& address);
  // A WebSocket slot at once (a client behind a trusted proxy, known only at its upgrade).
  std::optional<AddressSlot> take(const std::string& address);
  [[nodiscard]] std::size_t addresses() const { return counts_.size(); }

 private:
  friend class AddressSlot;
  void give_back(AddressSlot& slot);

  AddressLimits limits_;
  Metrics& metrics_;
  std::unordered_map<std::string, AddressSlot::Usage> counts_;
};

}  // namespace veltrun::server
