#include "address_slots.hpp"

#include <utility>

namespace veltrun::server {

AddressSlot::AddressSlot(AddressSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}

AddressSlot::~AddressSlot() {
  if (owner_ != nullptr) owner_->give_back(*entry_);
}

std::optional<AddressSlot> AddressSlots::take(const std::string& address) {
  auto [it, inserted] = counts_.try_emplace(address, 0);
  if (it->second >= max_) return std::nullopt;
  ++it->second;
  return AddressSlot(this, &*it);
}

void AddressSlots::give_back(AddressSlot::Entry& entry) {
  if (--entry.second == 0) counts_.erase(counts_.find(entry.first));
}

}  // namespace veltrun::server
