/*
 * Reads the property context of a node in a personal folders file. ReadPropertyContext fetches the
 * node's data blocks, Heap::Load checks the heap signatures and indexes each block's page map, and
 * CollectRecords walks the heap's B-tree down to its leaf records. Each leaf record then becomes a
 * Property whose value is taken inline, from a heap allocation or from the node's subnodes, which
 * are read at most once per node. Caps on a single subnode value and on the node's total keep the
 * result bounded.
 */
#include "contacts/core/pst/ltp.h"

namespace kd::contacts::pst {
namespace {

// ReadPropertyContext treats a reference with any of these low five bits set as a subnode id
// instead of a heap id.
bool IsHid(uint32_t id) {
    return (id & 0x1F) == 0;
}

// Types whose value sits in the record itself.
bool IsInline(uint16_t type) {
    switch (type) {
        case 0x0002:  // short
        case 0x0003:  // long
        case 0x0004:  // float
        case 0x000A:  // error
        case 0x000B:  // boolean
            return true;
        default:
            return false;
    }
}

// Collects the leaf records of a B-tree on the heap.
bool CollectRecords(const Heap& heap, uint32_t hid, int level, size_t keyBytes, size_t dataBytes,
                    std::vector<std::string_view>& records) {
    if (hid == 0) return true;
    std::string_view alloc;
    // The level bound ends recursion on an over-deep or looping tree, and any hid that names no
    // allocation fails the whole walk.
    if (level > kMaxHeapTreeLevels || !IsHid(hid) || !heap.Get(hid, alloc)) return false;
    // Inner records carry a 4-byte child hid after the key, and leaves carry the data. For a
    // property context, leaves are 2+6 = 8 bytes and inner records 2+4 = 6.
    size_t recordBytes = keyBytes + (level > 0 ? 4 : dataBytes);
    if (alloc.size() % recordBytes != 0) return false;
    for (size_t at = 0; at < alloc.size(); at += recordBytes) {
        std::string_view record = alloc.substr(at, recordBytes);
        if (level == 0) {
            records.push_back(record);
            continue;
        }
        std::string child(record.substr(keyBytes, 4));
        if (!CollectRecords(heap, Le32(child, 0), level - 1, keyBytes, dataBytes, records)) {
            return false;
        }
    }
    return true;
}

bool ReadSubnodeValue(const NdbFile& file, const std::vector<SubnodeEntry>& subnodes, uint32_t nid,
                      std::string& out) {
    for (const SubnodeEntry& sub : subnodes) {
        if (sub.nid != nid) continue;
        std::vector<std::string> blocks;
        // If the matching subnode's blocks cannot be read, the value fails; a value longer than
        // kMaxPropertyValueBytes is refused whole rather than cut.
        if (!file.ReadDataBlocks(sub.dataBid, blocks)) return false;
        out.clear();
        for (const std::string& block : blocks) {
            if (out.size() + block.size() > kMaxPropertyValueBytes) return false;
            out += block;
        }
        return true;
    }
    // No subnode has this id, so the caller drops the property.
    return false;
}

}  // namespace

bool Heap::Load(std::vector<std::string> blocks, uint8_t clientSignature) {
    blocks_ = std::move(blocks);
    maps_.clear();
    // Block 0 needs at least 12 bytes: the page map offset at 0, the heap and client signatures at
    // bytes 2 and 3, and the user root at 4.
    if (blocks_.empty() || blocks_[0].size() < 12) return false;
    const std::string& first = blocks_[0];
    if (static_cast<uint8_t>(first[2]) != kHeapSignature ||
        static_cast<uint8_t>(first[3]) != clientSignature) {
        return false;
    }
    userRoot_ = Le32(first, 4);
    for (const std::string& block : blocks_) {
        // Every block of a heap starts with the offset of its page map.
        if (block.size() < 2) return false;
        size_t mapAt = Le16(block, 0);
        if (mapAt + 4 > block.size()) return false;
        size_t count = Le16(block, mapAt);
        // The map holds count+1 16-bit offsets after its 4-byte header, the starts plus the end of
        // the last allocation. For example, count 3 needs mapAt+12 bytes.
        if (mapAt + 4 + 2 * (count + 1) > block.size()) return false;
        std::vector<uint16_t> starts;
        starts.reserve(count + 1);
        for (size_t i = 0; i <= count; ++i) {
            uint16_t at = Le16(block, mapAt + 4 + 2 * i);
            // Allocations follow each other and end before the page map.
            if (at > mapAt || (!starts.empty() && at < starts.back())) return false;
            starts.push_back(at);
        }
        maps_.push_back(std::move(starts));
    }
    return true;
}

bool Heap::Get(uint32_t hid, std::string_view& out) const {
    if (!IsHid(hid)) return false;
    // For example, hid 0x00010040 gives index 2 in block 1, which is the bytes between the second
    // and third offsets of block 1's map.
    size_t index = (hid >> 5) & 0x7FF;
    size_t block = hid >> 16;
    // Indices count from 1, and the last map entry is only an end, so it names no allocation.
    if (index == 0 || block >= maps_.size() || index >= maps_[block].size()) return false;
    uint16_t start = maps_[block][index - 1];
    uint16_t end = maps_[block][index];
    out = std::string_view(blocks_[block]).substr(start, end - start);
    return true;
}

bool ReadPropertyContext(const NdbFile& file, const NodeEntry& node, std::vector<Property>& out) {
    out.clear();
    std::vector<std::string> blocks;
    if (!file.ReadDataBlocks(node.dataBid, blocks)) return false;
    Heap heap;
    if (!heap.Load(std::move(blocks), kClientPropertyContext)) return false;
    std::string_view header;
    if (!heap.Get(heap.userRoot(), header) || header.size() < 8) return false;
    std::string h(header.substr(0, 8));
    // A property context's tree has 2-byte keys (the property id) and 6-byte data.
    if (static_cast<uint8_t>(h[0]) != kClientBTree || h[1] != 2 || h[2] != 6) return false;
    std::vector<std::string_view> records;
    if (!CollectRecords(heap, Le32(h, 4), static_cast<uint8_t>(h[3]), 2, 6, records)) return false;

    std::vector<SubnodeEntry> subnodes;
    bool subnodesRead = false;
    size_t total = 0;
    for (std::string_view view : records) {
        std::string r(view);
        Property p;
        p.id = Le16(r, 0);
        p.type = Le16(r, 2);
        uint32_t ref = Le32(r, 4);
        // The small fixed types keep their 4-byte value where other types keep a reference.
        if (IsInline(p.type)) {
            p.value = r.substr(4, 4);
        } else if (ref == 0) {
            // No value.
        } else if (IsHid(ref)) {
            std::string_view value;
            // An unreadable value skips only this property; the rest of the context is kept.
            if (!heap.Get(ref, value)) continue;
            p.value.assign(value);
        } else {
            if (!subnodesRead) {
                subnodesRead = true;
                // Subnodes are read for the first value that needs them. If they cannot be read,
                // the list stays empty and every later subnode value is skipped.
                if (!file.ReadSubnodes(node.subBid, subnodes)) subnodes.clear();
            }
            if (!ReadSubnodeValue(file, subnodes, ref, p.value)) continue;
        }
        // Many records may name one large value; together they get no more than the cap.
        total += p.value.size();
        // The value that crosses the cap is not added. Reading stops there, and the properties
        // collected so far are returned as success.
        if (total > kMaxPropertyContextBytes) break;
        out.push_back(std::move(p));
    }
    return true;
}

}  // namespace kd::contacts::pst
