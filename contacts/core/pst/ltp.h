// The lists-tables-properties layer, as far as contacts need it: the heap on a node, the B-tree
// on that heap, and the property context built from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/core/pst/ndb.h"

namespace kd::contacts::pst {

constexpr uint8_t kHeapSignature = 0xEC;
constexpr uint8_t kClientPropertyContext = 0xBC;
constexpr uint8_t kClientBTree = 0xB5;
constexpr int kMaxHeapTreeLevels = 4;
constexpr size_t kMaxPropertyValueBytes = 1u << 20;    // a value kept in a subnode
constexpr size_t kMaxPropertyContextBytes = 4u << 20;  // all values of one node together

// Property types the readers look at.
enum PropertyType : uint16_t {
    kTypeString8 = 0x001E,
    kTypeUnicode = 0x001F,
    kTypeSysTime = 0x0040,
    kTypeBinary = 0x0102,
};

// The heap of one node: its data blocks, each with its page map. An allocation is named by a heap
// id: bits 5-15 its index (from 1) in the page map of block bits 16-31; bits 0-4 are 0.
class Heap {
  public:
    // False when block 0 is not a heap of `clientSignature` or a page map does not fit its block.
    bool Load(std::vector<std::string> blocks, uint8_t clientSignature);
    uint32_t userRoot() const { return userRoot_; }
    // The allocation's bytes; false for a heap id that names none.
    bool Get(uint32_t hid, std::string_view& out) const;

  private:
    std::vector<std::string> blocks_;
    std::vector<std::vector<uint16_t>> maps_;  // per block: allocation starts and the end
    uint32_t userRoot_ = 0;
};

struct Property {
    uint16_t id = 0;
    uint16_t type = 0;
    std::string value;  // the value's bytes (4 inline bytes for the small fixed types)
};

// Every property of a node's property context, in the order of its B-tree. Values kept in
// subnodes are read from there. False when the node is not a property context.
bool ReadPropertyContext(const NdbFile& file, const NodeEntry& node, std::vector<Property>& out);

}  // namespace kd::contacts::pst
