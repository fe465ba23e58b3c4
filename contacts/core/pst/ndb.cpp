/*
 * Reads the node database of a personal folders file through a ByteSource. Open checks the header
 * signature and version, picks the ANSI or Unicode layout and the block encoding, and walks the
 * block B-tree and then the node B-tree page by page into flat vectors. At the end of Open the
 * block entries are sorted by bid, and every later read depends on that order. ReadBlock finds a
 * bid by binary search and decodes the bytes unless the bid marks an internal block.
 * ReadDataBlocks and ReadSubnodes build on ReadBlock to follow data trees and subnode trees, so
 * Open must succeed before any of them is used.
 */
#include "contacts/core/pst/ndb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/cpp/textutil.h"
#include "contacts/core/pst/crypt.h"

namespace kd::contacts::pst {
namespace {

constexpr size_t kHeaderBytes = 528;
constexpr size_t kPageBytes = 512;
// Each value is expected in both the ptype and ptypeRepeat bytes of a page trailer, so a page from
// the other tree fails the load.
constexpr uint8_t kPageBlocks = 0x80;
constexpr uint8_t kPageNodes = 0x81;
constexpr uint8_t kBlockDataTree = 0x01;
constexpr uint8_t kBlockSubnodes = 0x02;
// The bid bit that marks an internal block. Such blocks are never decoded, and a node's data bid
// with this bit set names a data tree rather than one block.
constexpr uint64_t kInternalBit = 0x2;

struct PageLayout {
    size_t entryArea;    // bytes of entries before the counts
    size_t countAt;      // cEnt; cbEnt two bytes later, cLevel three
    size_t typeAt;       // ptype of the page trailer, ptypeRepeat after it
    size_t branchEntry;  // bytes of an entry of a level above 0
    size_t blockEntry;   // leaf entry of the block tree
    size_t nodeEntry;    // leaf entry of the node tree
};

// Both layouts use 512-byte pages. For example, a Unicode node-tree leaf fits at most 488 / 32 =
// 15 entries, and an ANSI one 496 / 16 = 31.
constexpr PageLayout kUnicodePage = {488, 488, 496, 24, 24, 32};
constexpr PageLayout kAnsiPage = {496, 496, 500, 12, 12, 16};

}  // namespace

bool MemorySource::ReadAt(uint64_t offset, void* buf, size_t size) const {
    // Compares against the remaining length instead of adding offset and size, so a huge size
    // cannot wrap around. Example: with 10 bytes, offset 8 and size 3, the test 3 > 2 refuses the
    // read. A read of 0 bytes at the very end succeeds.
    if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
    if (size) std::memcpy(buf, bytes_.data() + offset, size);
    return true;
}

FileSource::FileSource(int fd) : fd_(fd) {
    struct stat st {};
    // A failed fstat or an empty file leaves size_ at 0, so every later read of one byte or more
    // is refused.
    if (fstat(fd, &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
}

bool FileSource::ReadAt(uint64_t offset, void* buf, size_t size) const {
    if (offset > size_ || size > size_ - offset) return false;
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    // A file does not shrink often, but a short read at its end must not spin.
    for (int tries = 0; done < size && tries < 64; ++tries) {
        ssize_t n = pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
        // An interrupted call still uses up one of the 64 tries.
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error means the bytes are not all there.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return done == size;
}

// Records why Open failed and returns false, so each check can end with return Fail(...). A later
// failure overwrites an earlier one.
bool NdbFile::Fail(NdbError error, std::string detail) {
    error_ = error;
    detail_ = std::move(detail);
    return false;
}

bool NdbFile::Open() {
    std::string header(kHeaderBytes, '\0');
    if (!source_.ReadAt(0, header.data(), header.size())) {
        return Fail(NdbError::kRead, "the file is too short for a header");
    }
    if (header.compare(0, 4, "!BDN") != 0)
        return Fail(NdbError::kSignature, "no \"!BDN\" signature");
    version_ = Le16(header, 10);
    uint64_t nodeRoot;
    uint64_t blockRoot;
    // Only these four versions are read. The header offsets of the encoding byte and of both tree
    // roots differ by layout, and ANSI roots are 32-bit.
    if (version_ == 14 || version_ == 15) {
        layout_ = Layout::Ansi;
        encoding_ = static_cast<uint8_t>(header[461]);
        nodeRoot = Le32(header, 188);
        blockRoot = Le32(header, 196);
    } else if (version_ == 21 || version_ == 23) {
        layout_ = Layout::Unicode;
        encoding_ = static_cast<uint8_t>(header[513]);
        nodeRoot = Le64(header, 224);
        blockRoot = Le64(header, 240);
    } else {
        return Fail(NdbError::kVersion, StrFormat("format version %u", version_));
    }
    // Any value above kEncodingCyclic is refused here, so ReadBlock only meets methods it handles.
    if (encoding_ > kEncodingCyclic) {
        return Fail(NdbError::kEncoding, StrFormat("encoding method %u", encoding_));
    }
    // The block tree is loaded first. A failure in either tree ends Open with that tree's error,
    // and the vectors keep whatever was read before it.
    if (!LoadTree(Tree::Blocks, blockRoot) || !LoadTree(Tree::Nodes, nodeRoot)) return false;
    // LoadPage appends leaf entries in tree order, but ReadBlock's binary search needs them in bid
    // order, so this sort must follow both loads. nodes_ stays in tree order.
    std::sort(blocks_.begin(), blocks_.end(),
              [](const BlockEntry& a, const BlockEntry& b) { return a.bid < b.bid; });
    return true;
}

bool NdbFile::LoadTree(Tree tree, uint64_t rootOffset) {
    // The visited set and the page count are reset for each tree, so kMaxTreePages applies to each
    // tree separately.
    visitedPages_.clear();
    pagesRead_ = 0;
    // The level -1 accepts a root of any level up to kMaxTreeLevels. From there each child must
    // sit exactly one level lower.
    return LoadPage(tree, rootOffset, -1, 0);
}

bool NdbFile::LoadPage(Tree tree, uint64_t offset, int expectedLevel, int depth) {
    const char* name = tree == Tree::Blocks ? "block" : "node";
    if (depth > kMaxTreeLevels)
        return Fail(NdbError::kDamaged, StrFormat("%s tree too deep", name));
    if (++pagesRead_ > kMaxTreePages) {
        return Fail(NdbError::kTooLarge, StrFormat("%s tree has too many pages", name));
    }
    // A page met twice is a loop or a shared subtree; either way the tree is not a tree.
    if (!visitedPages_.insert(offset).second) {
        return Fail(NdbError::kDamaged, StrFormat("%s tree page at %llu is referenced twice", name,
                                                  static_cast<unsigned long long>(offset)));
    }
    std::string page(kPageBytes, '\0');
    if (!source_.ReadAt(offset, page.data(), page.size())) {
        return Fail(NdbError::kDamaged, StrFormat("%s tree page at %llu lies outside the file",
                                                  name, static_cast<unsigned long long>(offset)));
    }
    const PageLayout& L = layout_ == Layout::Unicode ? kUnicodePage : kAnsiPage;
    auto byte = [&](size_t at) { return static_cast<uint8_t>(page[at]); };
    uint8_t type = byte(L.typeAt);
    // cEnt and cbEnt are single bytes, so a page holds at most 255 entries of at most 255 bytes
    // each.
    size_t count = byte(L.countAt);
    size_t entryBytes = byte(L.countAt + 2);
    int level = byte(L.countAt + 3);
    uint8_t wantType = tree == Tree::Blocks ? kPageBlocks : kPageNodes;
    if (type != wantType || byte(L.typeAt + 1) != wantType) {
        return Fail(NdbError::kDamaged, StrFormat("%s tree page at %llu has page type 0x%02x", name,
                                                  static_cast<unsigned long long>(offset), type));
    }
    if ((expectedLevel >= 0 && level != expectedLevel) || level > kMaxTreeLevels) {
        return Fail(NdbError::kDamaged, StrFormat("%s tree page at %llu has level %d", name,
                                                  static_cast<unsigned long long>(offset), level));
    }
    // Example: a Unicode block-tree leaf must declare 24-byte entries, at most 488 / 24 = 20 of
    // them. 21 entries, or any other entry size, fails as damaged, which keeps every entry read
    // below inside the page.
    size_t want = level > 0 ? L.branchEntry : (tree == Tree::Blocks ? L.blockEntry : L.nodeEntry);
    if (entryBytes != want || count * entryBytes > L.entryArea) {
        return Fail(NdbError::kDamaged,
                    StrFormat("%s tree page at %llu has %zu entries of %zu bytes", name,
                              static_cast<unsigned long long>(offset), count, entryBytes));
    }
    bool unicode = layout_ == Layout::Unicode;
    for (size_t i = 0; i < count; ++i) {
        size_t e = i * entryBytes;
        if (level > 0) {
            // The child page's offset sits at byte 16 of a Unicode branch entry and byte 8 of an
            // ANSI one. Children are followed depth-first, so leaf entries come out in tree order.
            uint64_t child = unicode ? Le64(page, e + 16) : Le32(page, e + 8);
            if (!LoadPage(tree, child, level - 1, depth + 1)) return false;
            continue;
        }
        size_t have = tree == Tree::Blocks ? blocks_.size() : nodes_.size();
        // Checked before each leaf entry, so at most kMaxTreeEntries entries are kept and one more
        // fails the load.
        if (have >= kMaxTreeEntries) {
            return Fail(NdbError::kTooLarge, StrFormat("%s tree has too many entries", name));
        }
        if (tree == Tree::Blocks) {
            BlockEntry b;
            // Bit 0 is cleared here and again in ReadBlock, so both sides of the lookup agree
            // whatever that bit holds.
            b.bid = (unicode ? Le64(page, e) : Le32(page, e)) & ~uint64_t{1};
            b.offset = unicode ? Le64(page, e + 8) : Le32(page, e + 4);
            // The size is a 16-bit field in both layouts.
            b.size = Le16(page, unicode ? e + 16 : e + 8);
            blocks_.push_back(b);
        } else {
            NodeEntry n;
            n.nid = Le32(page, e);
            n.dataBid = unicode ? Le64(page, e + 8) : Le32(page, e + 4);
            n.subBid = unicode ? Le64(page, e + 16) : Le32(page, e + 8);
            n.parent = Le32(page, unicode ? e + 24 : e + 12);
            nodes_.push_back(n);
        }
    }
    return true;
}

// A linear scan in which the first entry with the nid wins. The pointer stays valid while nodes_
// is unchanged, and only loading changes it.
const NodeEntry* NdbFile::FindNode(uint32_t nid) const {
    for (const NodeEntry& n : nodes_) {
        if (n.nid == nid) return &n;
    }
    return nullptr;
}

bool NdbFile::ReadBlock(uint64_t bid, std::string& out) const {
    uint64_t key = bid & ~uint64_t{1};
    // This binary search is valid only after the sort in Open. With duplicate bids, the first in
    // sorted order is used.
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), key,
                               [](const BlockEntry& b, uint64_t k) { return b.bid < k; });
    // The size is a 16-bit field, so a block never exceeds kMaxBlockBytes.
    if (it == blocks_.end() || it->bid != key) return false;
    out.assign(it->size, '\0');
    if (!source_.ReadAt(it->offset, out.data(), out.size())) return false;
    // Blocks with the internal bit are returned raw. All others go through the method named by the
    // header; the cyclic method is keyed by the low 32 bits of the bid with bit 0 cleared.
    if (!(key & kInternalBit)) {
        auto* data = reinterpret_cast<uint8_t*>(out.data());
        if (encoding_ == kEncodingPermute) DecodePermute(data, out.size());
        if (encoding_ == kEncodingCyclic) CryptCyclic(data, out.size(), static_cast<uint32_t>(key));
    }
    return true;
}

bool NdbFile::ReadDataBlocks(uint64_t bid, std::vector<std::string>& blocks) const {
    blocks.clear();
    // A data bid with the internal bit names a data tree. total sums the bytes of all its data
    // blocks so they can be checked against kMaxNodeBytes.
    if (bid & kInternalBit) {
        size_t total = 0;
        return ReadDataTree(bid, 0, blocks, total);
    }
    // Otherwise the node's data is this single block.
    blocks.emplace_back();
    return ReadBlock(bid, blocks.back());
}

bool NdbFile::ReadDataTree(uint64_t bid, int depth, std::vector<std::string>& blocks,
                           size_t& total) const {
    std::string block;
    // The depth test allows only one nested level, and a block shorter than its 8-byte header is
    // refused.
    if (depth > 1 || !ReadBlock(bid, block) || block.size() < 8) return false;
    uint8_t type = static_cast<uint8_t>(block[0]);
    int level = static_cast<uint8_t>(block[1]);
    size_t count = Le16(block, 2);
    // An XXBLOCK (level 2) lists XBLOCKs (level 1), which list data blocks.
    if (type != kBlockDataTree || level < 1 || level > 2 || (depth == 1 && level != 1))
        return false;
    // Example: an ANSI block listing 3 children needs 8 + 3 * 4 = 20 bytes, because the child bids
    // follow the 8-byte header.
    if (8 + count * BidBytes() > block.size()) return false;
    for (size_t i = 0; i < count; ++i) {
        size_t at = 8 + i * BidBytes();
        uint64_t child = BidBytes() == 8 ? Le64(block, at) : Le32(block, at);
        if (level == 2) {
            // Children of a level-2 block must be internal, and one call deeper they must be of
            // level 1.
            if (!(child & kInternalBit) || !ReadDataTree(child, depth + 1, blocks, total)) {
                return false;
            }
            continue;
        }
        // Children of a level-1 block must be plain data blocks, and the cap counts every block
        // collected across the whole tree. On any false, blocks keeps what was read so far.
        if ((child & kInternalBit) || blocks.size() >= kMaxDataBlocks) return false;
        blocks.emplace_back();
        if (!ReadBlock(child, blocks.back())) return false;
        total += blocks.back().size();
        if (total > kMaxNodeBytes) return false;
    }
    return true;
}

bool NdbFile::ReadSubnodes(uint64_t bid, std::vector<SubnodeEntry>& out) const {
    out.clear();
    // A node without a subnode tree has bid 0, which gives an empty list and true.
    if (bid == 0) return true;
    return ReadSubnodeTree(bid, 0, out);
}

bool NdbFile::ReadSubnodeTree(uint64_t bid, int depth, std::vector<SubnodeEntry>& out) const {
    std::string block;
    // Subnode tree blocks must be internal, and depth allows only one SIBLOCK level above
    // SLBLOCKs.
    if (depth > 1 || !(bid & kInternalBit) || !ReadBlock(bid, block) || block.size() < 4) {
        return false;
    }
    bool unicode = layout_ == Layout::Unicode;
    uint8_t type = static_cast<uint8_t>(block[0]);
    int level = static_cast<uint8_t>(block[1]);
    size_t count = Le16(block, 2);
    // Each entry field, the nid included, takes one bid width. Example: a Unicode SLBLOCK with 2
    // entries needs 8 + 2 * 24 = 56 bytes.
    size_t headerBytes = unicode ? 8 : 4;
    // SLBLOCK (level 0) entries: nid, data bid, subnode bid; SIBLOCK (level 1): nid, SLBLOCK bid.
    size_t entryBytes = level == 0 ? 3 * BidBytes() : 2 * BidBytes();
    if (type != kBlockSubnodes || level > 1 || (depth == 1 && level != 0)) return false;
    if (headerBytes + count * entryBytes > block.size()) return false;
    for (size_t i = 0; i < count; ++i) {
        size_t at = headerBytes + i * entryBytes;
        auto bidAt = [&](size_t k) {
            return unicode ? Le64(block, at + k * 8) : uint64_t{Le32(block, at + k * 4)};
        };
        if (level == 1) {
            // The SLBLOCK bid is the second field of an SIBLOCK entry, and its entries are
            // appended to out in order.
            if (!ReadSubnodeTree(bidAt(1), depth + 1, out)) return false;
            continue;
        }
        if (out.size() >= kMaxSubnodes) return false;
        // The nid is read as the low 32 bits of its slot.
        out.push_back({Le32(block, at), bidAt(1), bidAt(2)});
    }
    return true;
}

}  // namespace kd::contacts::pst
