// Which item type a stored property becomes: the table the personal folders reader and the
// address book reader share, keyed by the 16-bit property identifier.
#pragma once

#include <cstdint>

namespace kd::contacts {

// The item type of a property identifier, 0 for one the table does not list. Identifiers from
// 0x8000 up are the long identifiers of the address property set as they stand.
uint32_t ItemTypeOfProperty(uint16_t propertyId);

// Number of identifiers in the table.
unsigned PropertyMapSize();

}  // namespace kd::contacts
