/*
 * Keeps the per-address counts in step with the slots that connections hold. A slot points at its
 * address's entry and changes the counts there; moving it hands over the duty to give back, and a
 * null owner marks a slot with nothing left to return. An entry lives as long as some slot counts
 * in it.
 */
#include "address_slots.hpp"

#include <utility>

namespace veltrun::server {

AddressSlot::AddressSlot(AddressSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      queued_(std::exchange(other.queued_, 0)),
      websocket_(other.websocket_) {}

AddressSlot& AddressSlot::operator=(AddressSlot&& other) noexcept {
  if (this == &other) return *this;
  // What this slot held goes back first. If both slots share an address, the other's count keeps
  // the entry alive.
  if (owner_ != nullptr) owner_->give_back(*this);
  owner_ = std::exchange(other.owner_, nullptr);
  entry_ = std::exchange(other.entry_, nullptr);
  queued_ = std::exchange(other.queued_, 0);
  websocket_ = other.websocket_;
  return *this;
}

AddressSlot::~AddressSlot() {
  if (owner_ != nullptr) owner_->give_back(*this);
}

bool AddressSlot::upgrade() {
  if (websocket_) return true;
  Usage& usage = entry_->second;
  // Tested before any count changes, so a refusal leaves the slot as it was.
  if (usage.websockets >= owner_->limits_.websockets) return false;
  --usage.http;
  ++usage.websockets;
  websocket_ = true;
  return true;
}

// Reaching a limit exactly still fits. add_queued() does not check, so ask here first.
bool AddressSlot::room_for(std::size_t bytes) const {
  return entry_->second.queued_bytes + bytes <= owner_->limits_.queued_bytes &&
         owner_->metrics_.send_queue_bytes + bytes <= owner_->limits_.total_queued_bytes;
}

void AddressSlot::add_queued(std::size_t bytes) {
  queued_ += bytes;
  entry_->second.queued_bytes += bytes;
  owner_->metrics_.send_queue_bytes += bytes;
}

void AddressSlot::remove_queued(std::size_t bytes) {
  queued_ -= bytes;
  entry_->second.queued_bytes -= bytes;
  owner_->metrics_.send_queue_bytes -= bytes;
}

std::optional<AddressSlot> AddressSlots::take_http(const std::string& address) {
  auto [it, inserted] = counts_.try_emplace(address);
  if (it->second.http >= limits_.http) return std::nullopt;
  ++it->second.http;
  return AddressSlot(this, &*it, /*websocket=*/false);
}

std::optional<AddressSlot> AddressSlots::take(const std::string& address) {
  auto [it, inserted] = counts_.try_emplace(address);
  if (it->second.websockets >= limits_.websockets) {
    if (inserted) counts_.erase(it);
    return std::nullopt;
  }
  ++it->second.websockets;
  return AddressSlot(this, &*it, /*websocket=*/true);
}

// Queued bytes go back first, through the entry that the last line may erase.
void AddressSlots::give_back(AddressSlot& slot) {
  if (slot.queued_ > 0) slot.remove_queued(slot.queued_);
  AddressSlot::Usage& usage = slot.entry_->second;
  --(slot.websocket_ ? usage.websockets : usage.http);
  if (usage.http == 0 && usage.websockets == 0) counts_.erase(counts_.find(slot.entry_->first));
}

}  // namespace veltrun::server
