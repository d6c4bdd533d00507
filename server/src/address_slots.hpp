#pragma once
// Open WebSocket connections per source address, capped. A slot is held for the life of one
// connection and given back by its destructor.
// Thread: the event loop only. Lifetime: outlives every slot it handed out.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace veltrun::server {

class AddressSlots;

class AddressSlot {
 public:
  AddressSlot(AddressSlot&& other) noexcept;
  AddressSlot& operator=(AddressSlot&&) = delete;
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;
  ~AddressSlot();

 private:
  friend class AddressSlots;
  using Entry = std::pair<const std::string, std::size_t>;
  AddressSlot(AddressSlots* owner, Entry* entry) : owner_(owner), entry_(entry) {}
  AddressSlots* owner_;
  Entry* entry_;  // elements of an unordered_map stay where they are until erased
};

class AddressSlots {
 public:
  explicit AddressSlots(std::size_t max_per_address) : max_(max_per_address) {}
  AddressSlots(const AddressSlots&) = delete;
  AddressSlots& operator=(const AddressSlots&) = delete;

  // A slot for `address`; nothing when it holds the maximum already.
  std::optional<AddressSlot> take(const std::string& address);
  [[nodiscard]] std::size_t addresses() const { return counts_.size(); }

 private:
  friend class AddressSlot;
  void give_back(AddressSlot::Entry& entry);

  std::size_t max_;
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace veltrun::server
