/*
 * Builds in-memory personal folders files for the reader tests. Build turns each Node into either
 * its raw bytes as one data block or the heap blocks that PropertyContext makes from its
 * properties, and when a heap takes two blocks it adds an unencoded internal block listing their
 * ids. Data blocks are encoded as the options say and laid out after a zeroed header area at
 * 64-byte steps, then the block and node B-tree pages follow at 512-byte steps, and last the
 * header fields are set to point at both roots. The Built result keeps the root offsets, block ids
 * and block offsets so tests can damage exact bytes.
 */
#include "tests/contacts/pst_builder.h"

#include <algorithm>

#include "contacts/core/pst/crypt.h"

namespace kd::test::pst {
namespace {

// Little-endian writers into an existing string: `at` plus the width must lie inside `s`, and the
// low byte goes first, so Put16 of 0x1234 writes 34 12.
void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
// Put32 and Put64 split the value into halves and write the lower half first, keeping the whole
// value little-endian.
void Put32(std::string& s, size_t at, uint32_t v) {
    Put16(s, at, static_cast<uint16_t>(v));
    Put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string& s, size_t at, uint64_t v) {
    Put32(s, at, static_cast<uint32_t>(v));
    Put32(s, at + 4, static_cast<uint32_t>(v >> 32));
}
// Le16 and Le32 return fresh strings of 2 and 4 bytes, used to append fields instead of writing
// over ones already present.
std::string Le16(uint16_t v) {
    std::string s(2, '\0');
    Put16(s, 0, v);
    return s;
}
std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    Put32(s, 0, v);
    return s;
}

// Values of these three types go into the record's 4-byte reference field itself rather than into
// a heap allocation; Long's type 0x0003 is one of them.
bool IsInline(uint16_t type) {
    return type == 0x0002 || type == 0x0003 || type == 0x000B;
}

// One heap block: header (first block: 12 bytes, others: 2), allocations, page map.
std::string HeapBlock(bool first, uint32_t userRoot, const std::vector<std::string>& allocs) {
    // The first block has a 12-byte header with two fixed bytes at 2 and the user root id at 4;
    // every later block has a 2-byte header that holds only the page map offset.
    std::string b(first ? 12 : 2, '\0');
    if (first) {
        b[2] = static_cast<char>(0xEC);
        b[3] = static_cast<char>(0xBC);
        Put32(b, 4, userRoot);
    }
    // starts gets one offset per allocation and one end offset, so n allocations give n+1 entries;
    // a first block with allocations of 8 and 4 bytes gives 12, 20 and 24.
    std::vector<uint16_t> starts;
    for (const std::string& a : allocs) {
        starts.push_back(static_cast<uint16_t>(b.size()));
        b += a;
    }
    starts.push_back(static_cast<uint16_t>(b.size()));
    // Padding to an even size keeps the page map on an even offset.
    if (b.size() % 2) b += '\0';
    // Bytes 0-1 hold where the page map begins, which is the padded size before it; in the example
    // above that is 24.
    Put16(b, 0, static_cast<uint16_t>(b.size()));
    // The page map is the allocation count, a zero word, then the n+1 offsets; the example block
    // thus ends at 24 + 4 + 6 = 34 bytes.
    b += Le16(static_cast<uint16_t>(allocs.size())) + Le16(0);
    for (uint16_t s : starts) b += Le16(s);
    return b;
}

// Heap ids keep the block index in the upper 16 bits and the 1-based allocation index shifted left
// by 5: Hid(0, 1) is 0x20, Hid(0, 2) is 0x40 and Hid(1, 1) is 0x10020.
uint32_t Hid(uint32_t block, uint32_t index) {
    return (block << 16) | (index << 5);
}

// The heap blocks of a property context: the tree header and records in block 0, the values in
// block 0 or, spread, in block 1.
std::vector<std::string> PropertyContext(std::vector<Prop> props, bool span) {
    // Records are written in ascending id order; props is taken by value, so sorting leaves the
    // caller's list alone.
    std::sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) { return a.id < b.id; });
    // The two reserved slots make pushed values the third, fourth and later allocations, and
    // because the index is read after push_back it equals the 1-based position.
    std::vector<std::string> block0 = {"", ""};  // 1: tree header, 2: records
    std::vector<std::string> block1;
    std::string records;
    for (const Prop& p : props) {
        uint32_t ref;
        if (IsInline(p.type)) {
            // An inline value is its first four bytes read little-endian, so value must hold at
            // least four bytes, as Long's always does.
            ref = static_cast<uint32_t>(static_cast<uint8_t>(p.value[0])) |
                  (static_cast<uint32_t>(static_cast<uint8_t>(p.value[1])) << 8) |
                  (static_cast<uint32_t>(static_cast<uint8_t>(p.value[2])) << 16) |
                  (static_cast<uint32_t>(static_cast<uint8_t>(p.value[3])) << 24);
        } else if (span) {
            // With span each value goes to block 1, whose allocations are counted from 1 on their
            // own.
            block1.push_back(p.value);
            ref = Hid(1, static_cast<uint32_t>(block1.size()));
        } else {
            block0.push_back(p.value);
            ref = Hid(0, static_cast<uint32_t>(block0.size()));
        }
        // Every record is 8 bytes: id, type and either the inline value or the heap id of the
        // value.
        records += Le16(p.id) + Le16(p.type) + Le32(ref);
    }
    // The tree header is four fixed bytes followed by the heap id of the records, which is the
    // second allocation (0x40), or 0 when the node has no properties.
    block0[0] = std::string("\xB5\x02\x06\x00", 4) + Le32(records.empty() ? 0 : Hid(0, 2));
    block0[1] = records;
    // The user root points at the tree header, the first allocation of block 0.
    std::vector<std::string> blocks = {HeapBlock(true, Hid(0, 1), block0)};
    if (span) blocks.push_back(HeapBlock(false, 0, block1));
    return blocks;
}

// A block as it will be written: its id, the bytes after encoding, and its file offset once the
// layout is done.
struct BlockOut {
    uint64_t bid;
    std::string data;  // as stored (encoded)
    uint64_t offset = 0;
};

}  // namespace

// A trailing NUL is appended; the other bytes are kept as given, so callers pass text already in
// the 8-bit code page.
Prop Str8(uint16_t id, const std::string& s) {
    return {id, 0x001E, s + '\0'};
}
Prop Unicode(uint16_t id, const std::string& utf8) {
    // Decodes UTF-8 by its lead byte and emits UTF-16LE: "ü" (C3 BC) gives 0x03 << 6 | 0x3C =
    // 0xFC, stored as FC 00.
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<size_t>(n);
        // Code points above the 16-bit range become a surrogate pair: U+1F600 minus 0x10000 is
        // 0xF600, giving 0xD83D then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += Le16(static_cast<uint16_t>(0xD800 + (cp >> 10)));
            out += Le16(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out += Le16(static_cast<uint16_t>(cp));
        }
    }
    return {id, 0x001F, out};
}
Prop Binary(uint16_t id, const std::string& bytes) {
    return {id, 0x0102, bytes};
}
Prop Long(uint16_t id, uint32_t v) {
    return {id, 0x0003, Le32(v)};
}
Prop SysTime(uint16_t id, uint64_t t) {
    std::string s(8, '\0');
    Put64(s, 0, t);
    return {id, 0x0040, s};
}

// The store node has nid 0x21 and parent 0; its 24-byte binary carries the top folder's nid in
// bytes 20-23, and everything else stays zero.
Node MessageStore(uint32_t topFolder) {
    std::string entryId(24, '\0');
    Put32(entryId, 20, topFolder);
    return {0x21, 0, {Binary(0x35E0, entryId), Unicode(0x3001, "Persönliche Ordner")}, false, ""};
}

// The container class is added only when one is given, so an empty string makes a folder without
// that property.
Node Folder(uint32_t nid, uint32_t parent, const std::string& containerClass) {
    Node n{nid, parent, {Unicode(0x3001, "Ordner")}, false, ""};
    if (!containerClass.empty()) n.props.push_back(Unicode(0x3613, containerClass));
    return n;
}

// The message class is appended after the caller's properties; PropertyContext sorts them anyway.
Node Contact(uint32_t nid, uint32_t parent, std::vector<Prop> props,
             const std::string& messageClass) {
    props.push_back(Unicode(0x001A, messageClass));
    return {nid, parent, std::move(props), false, ""};
}

Built Build(const std::vector<Node>& nodes, const Options& o) {
    // u selects the Unicode layout throughout: 8-byte block ids, wider tree entries and other
    // header offsets.
    const bool u = o.unicode;
    const size_t bidBytes = u ? 8 : 4;
    uint64_t nextBid = 4;
    std::vector<BlockOut> blocks;
    // Block ids start at 4 and grow by 4, and internal blocks get the value 2 set: a spanning
    // node's heap blocks get 4 and 8 and its tree block 12 | 2 = 14.
    auto addBlock = [&](std::string data, bool internal) {
        uint64_t bid = nextBid | (internal ? 2 : 0);
        nextBid += 4;
        // Only data blocks are encoded; the cyclic scheme uses the low 32 bits of the block's own
        // id as its key.
        if (!internal) {
            auto* p = reinterpret_cast<uint8_t*>(data.data());
            if (o.encoding == 1) kd::contacts::pst::EncodePermute(p, data.size());
            if (o.encoding == 2)
                kd::contacts::pst::CryptCyclic(p, data.size(), static_cast<uint32_t>(bid));
        }
        blocks.push_back({bid, std::move(data)});
        return bid;
    };
    Built built;
    struct NodeRef {
        uint32_t nid, parent;
        uint64_t data;
    };
    std::vector<NodeRef> refs;
    // Records the index of each node's first block before its blocks are added, so the offset can
    // be looked up after layout.
    std::map<uint32_t, size_t> firstBlockIndex;
    for (const Node& n : nodes) {
        uint64_t bid;
        if (!n.raw.empty()) {
            firstBlockIndex[n.nid] = blocks.size();
            bid = addBlock(n.raw, false);
        } else {
            std::vector<std::string> heap = PropertyContext(n.props, n.spanBlocks);
            firstBlockIndex[n.nid] = blocks.size();
            // A heap that fits one block is the node's data directly; two blocks need the tree
            // block below.
            if (heap.size() == 1) {
                bid = addBlock(heap[0], false);
            } else {
                std::vector<uint64_t> dataBids;
                for (std::string& h : heap) dataBids.push_back(addBlock(h, false));
                // The tree block's 8-byte header holds two type bytes, the number of blocks and
                // their total size, followed by each block id in 8 or 4 bytes.
                std::string x(8, '\0');
                x[0] = 1;  // data tree
                x[1] = 1;  // XBLOCK
                Put16(x, 2, static_cast<uint16_t>(dataBids.size()));
                uint32_t total = 0;
                for (const std::string& h : heap) total += static_cast<uint32_t>(h.size());
                Put32(x, 4, total);
                for (uint64_t d : dataBids) {
                    std::string e(bidBytes, '\0');
                    if (u)
                        Put64(e, 0, d);
                    else
                        Put32(e, 0, static_cast<uint32_t>(d));
                    x += e;
                }
                bid = addBlock(x, true);
            }
        }
        // For a spanning node both maps hold the tree block's id, which the reader follows to the
        // heap blocks.
        built.dataBid[n.nid] = bid;
        refs.push_back({n.nid, n.parent, bid});
    }

    // Layout: header, blocks (64-byte aligned), then B-tree pages (512-byte aligned).
    std::string file(u ? 564 : 512, '\0');
    // Pads with zeros until the file size is a multiple of `a`.
    auto align = [&](size_t a) {
        while (file.size() % a) file += '\0';
    };
    // Each block starts at a multiple of 64: after the 564-byte Unicode header area the first
    // block lies at 576.
    for (BlockOut& b : blocks) {
        align(64);
        b.offset = file.size();
        file += b.data;
    }
    // For a data tree the first recorded block is its first heap block, added before the tree
    // block, so dataOf points at heap bytes either way.
    for (const auto& [nid, index] : firstBlockIndex) {
        built.dataOf[nid] = blocks[index].offset;
        // A data tree's first data block is the one before the tree block.
        if (built.dataBid[nid] & 2) built.dataOf[nid] = blocks[index].offset;
    }

    // The bytes of a page usable for entries; the trailer begins right after them.
    const size_t pageData = u ? 488 : 496;
    auto writePage = [&](uint8_t ptype, int level, size_t entryBytes,
                         const std::vector<std::string>& entries) {
        align(512);
        uint64_t offset = file.size();
        std::string page(512, '\0');
        for (size_t i = 0; i < entries.size(); ++i)
            page.replace(i * entryBytes, entryBytes, entries[i]);
        // The trailer holds entry count, maximum count, entry size and level, then the page type
        // in two bytes; a Unicode block leaf of 24-byte entries allows 488 / 24 = 20 entries.
        size_t countAt = u ? 488 : 496;
        page[countAt] = static_cast<char>(entries.size());
        page[countAt + 1] = static_cast<char>(pageData / entryBytes);
        page[countAt + 2] = static_cast<char>(entryBytes);
        page[countAt + 3] = static_cast<char>(level);
        size_t typeAt = u ? 496 : 500;
        page[typeAt] = static_cast<char>(ptype);
        page[typeAt + 1] = static_cast<char>(ptype);
        file += page;
        return offset;
    };
    auto writeTree = [&](uint8_t ptype, size_t leafBytes,
                         std::vector<std::pair<uint64_t, std::string>> leaves) {
        size_t perPage = pageData / leafBytes;
        // For two-level trees the leaves are split into pages of about half, giving two pages
        // whenever there are at least two leaves: 5 leaves give pages of 3 and 2.
        if (o.twoLevelTrees) perPage = std::max<size_t>(1, (leaves.size() + 1) / 2);
        std::vector<std::pair<uint64_t, uint64_t>> pages;  // first key, offset
        // With no leaves the loop runs once, writes one empty page and breaks, so a tree always
        // has a root page.
        for (size_t i = 0; i < leaves.size() || (i == 0 && leaves.empty()); i += perPage) {
            std::vector<std::string> entries;
            for (size_t k = i; k < std::min(leaves.size(), i + perPage); ++k)
                entries.push_back(leaves[k].second);
            // A page is keyed by its first leaf, so leaves must come in ascending key order; block
            // ids rise as blocks are added and node leaves are sorted before use.
            uint64_t key = leaves.empty() ? 0 : leaves[i].first;
            pages.push_back({key, writePage(ptype, 0, leafBytes, entries)});
            if (leaves.empty()) break;
        }
        // One leaf page is itself the root; twoLevelTrees always adds a branch page, even over a
        // single leaf page.
        if (pages.size() == 1 && !o.twoLevelTrees) return pages[0].second;
        std::vector<std::string> entries;
        for (auto& [key, offset] : pages) {
            // A branch entry holds the key and, at byte 16 in Unicode or 8 in ANSI, the child
            // page's offset; the bytes between stay zero.
            std::string e(u ? 24 : 12, '\0');
            if (u) {
                Put64(e, 0, key);
                Put64(e, 16, offset);
            } else {
                Put32(e, 0, static_cast<uint32_t>(key));
                Put32(e, 8, static_cast<uint32_t>(offset));
            }
            entries.push_back(e);
        }
        return writePage(ptype, 1, u ? 24 : 12, entries);
    };

    std::vector<std::pair<uint64_t, std::string>> blockLeaves;
    for (const BlockOut& b : blocks) {
        // A block leaf holds the id, file offset, stored size and a constant 2 in the next 16-bit
        // field.
        std::string e(u ? 24 : 12, '\0');
        if (u) {
            Put64(e, 0, b.bid);
            Put64(e, 8, b.offset);
            Put16(e, 16, static_cast<uint16_t>(b.data.size()));
            Put16(e, 18, 2);
        } else {
            Put32(e, 0, static_cast<uint32_t>(b.bid));
            Put32(e, 4, static_cast<uint32_t>(b.offset));
            Put16(e, 8, static_cast<uint16_t>(b.data.size()));
            Put16(e, 10, 2);
        }
        blockLeaves.push_back({b.bid, e});
    }
    std::vector<std::pair<uint64_t, std::string>> nodeLeaves;
    for (const NodeRef& r : refs) {
        // A node leaf holds nid, data block id and parent; the other fields stay zero.
        std::string e(u ? 32 : 16, '\0');
        Put32(e, 0, r.nid);
        if (u) {
            Put64(e, 8, r.data);
            Put32(e, 24, r.parent);
        } else {
            Put32(e, 4, static_cast<uint32_t>(r.data));
            Put32(e, 12, r.parent);
        }
        nodeLeaves.push_back({r.nid, e});
    }
    std::sort(nodeLeaves.begin(), nodeLeaves.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // The block tree is written first, so its root page lies before the node tree's pages.
    built.blockRoot = writeTree(0x80, u ? 24 : 12, blockLeaves);
    built.nodeRoot = writeTree(0x81, u ? 32 : 16, nodeLeaves);

    file.replace(0, 4, "!BDN");
    file[8] = 'S';
    file[9] = 'M';
    // An explicit version wins; 0 selects 23 for Unicode and 14 for ANSI.
    Put16(file, 10, o.version ? o.version : (u ? 23 : 14));
    // Root offsets and the encoding byte sit at different header offsets in the two layouts, and
    // the tests that damage a file rely on these positions.
    if (u) {
        Put64(file, 224, built.nodeRoot);
        Put64(file, 240, built.blockRoot);
        file[513] = static_cast<char>(o.encoding);
    } else {
        Put32(file, 188, static_cast<uint32_t>(built.nodeRoot));
        Put32(file, 196, static_cast<uint32_t>(built.blockRoot));
        file[461] = static_cast<char>(o.encoding);
    }
    built.bytes = file;
    return built;
}

}  // namespace kd::test::pst
