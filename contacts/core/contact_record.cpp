/*
 * Holds a contact's items in insertion order, capped at kMaxItems.
 */
#include "contacts/core/contact_record.h"

#include <utility>

namespace kd::contacts {

bool ContactRecord::Add(uint32_t type, std::string value) {
    if (items_.size() >= kMaxItems) return false;
    items_.push_back({type, std::move(value)});
    return true;
}

bool ContactRecord::AddUnique(uint32_t type, std::string value) {
    // Both rejections come before Add, which still enforces the 64-item cap.
    if (value.empty()) return false;
    for (const ContactItem& item : items_) {
        if (item.type == type && item.value == value) return false;
    }
    return Add(type, std::move(value));
}

void ContactRecord::Release() {
    items_.clear();
    // shrink_to_fit asks to release the capacity too, not only the texts.
    items_.shrink_to_fit();
}

}  // namespace kd::contacts
