// The node database layer of personal folders files (.pst, .ost): the header, the two B-trees of
// nodes and blocks, blocks with their encodings, data trees that spread one node over several
// blocks, and subnode trees. Both layouts: ANSI (versions 14, 15) and Unicode (21, 23).
//
// Everything read from the file is checked against the block or page it came from. Hostile files
// are bounded by the caps below: no recursion deeper than a few levels, no page read twice, no
// allocation beyond kMaxNodeBytes for one node and kMaxTreeEntries entries per B-tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kd::contacts::pst {

// Caps for hostile files.
constexpr size_t kMaxTreeEntries = 1u << 20;  // entries of one B-tree kept in memory
constexpr size_t kMaxTreePages = 1u << 17;    // pages of one B-tree read
constexpr int kMaxTreeLevels = 16;            // B-tree depth
constexpr size_t kMaxBlockBytes = 65536;      // one block
constexpr size_t kMaxNodeBytes = 4u << 20;    // one node's data (all its blocks)
constexpr size_t kMaxSubnodes = 1u << 16;     // subnodes of one node
constexpr size_t kMaxDataBlocks = 1024;       // blocks of one data tree

// Where the bytes come from: a file, or memory (tests and the fuzz target).
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Exactly `size` bytes at `offset`; false when they are not all there.
    virtual bool ReadAt(uint64_t offset, void* buf, size_t size) const = 0;
};

class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(uint64_t offset, void* buf, size_t size) const override;

  private:
    std::string_view bytes_;
};

class FileSource : public ByteSource {
  public:
    explicit FileSource(int fd);  // the caller keeps the descriptor open
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buf, size_t size) const override;

  private:
    int fd_;
    uint64_t size_ = 0;
};

enum class Layout { Ansi, Unicode };

enum class NdbError {
    kNone,
    kRead,       // the header could not be read
    kSignature,  // not "!BDN"
    kVersion,    // a format version this reader does not know
    kEncoding,   // an encoding method it does not know
    kDamaged,    // a B-tree page that does not fit
    kTooLarge,   // a B-tree beyond the caps
};

struct NodeEntry {
    uint32_t nid = 0;
    uint64_t dataBid = 0;
    uint64_t subBid = 0;
    uint32_t parent = 0;
};

struct SubnodeEntry {
    uint32_t nid = 0;
    uint64_t dataBid = 0;
    uint64_t subBid = 0;
};

class NdbFile {
  public:
    explicit NdbFile(const ByteSource& source) : source_(source) {}

    // Reads the header and both B-trees. On failure `error()` and `detail()` say why.
    bool Open();
    NdbError error() const { return error_; }
    const std::string& detail() const { return detail_; }
    Layout layout() const { return layout_; }
    uint16_t version() const { return version_; }
    uint8_t encoding() const { return encoding_; }

    // The node B-tree's leaf entries in the order of the tree.
    const std::vector<NodeEntry>& nodes() const { return nodes_; }
    const NodeEntry* FindNode(uint32_t nid) const;

    // One block's bytes, decoded unless it is an internal block. False when the block is not in
    // the block B-tree or does not lie inside the file.
    bool ReadBlock(uint64_t bid, std::string& out) const;
    // The data of a node as its blocks: one block, or the data blocks of a data tree in order.
    bool ReadDataBlocks(uint64_t bid, std::vector<std::string>& blocks) const;
    // The entries of a subnode tree (empty for bid 0).
    bool ReadSubnodes(uint64_t bid, std::vector<SubnodeEntry>& out) const;

  private:
    struct BlockEntry {
        uint64_t bid;
        uint64_t offset;
        uint16_t size;
    };
    enum class Tree { Blocks, Nodes };

    bool Fail(NdbError error, std::string detail);
    bool LoadTree(Tree tree, uint64_t rootOffset);
    bool LoadPage(Tree tree, uint64_t offset, int expectedLevel, int depth);
    bool ReadDataTree(uint64_t bid, int depth, std::vector<std::string>& blocks,
                      size_t& total) const;
    bool ReadSubnodeTree(uint64_t bid, int depth, std::vector<SubnodeEntry>& out) const;
    size_t BidBytes() const { return layout_ == Layout::Unicode ? 8 : 4; }

    const ByteSource& source_;
    Layout layout_ = Layout::Unicode;
    uint16_t version_ = 0;
    uint8_t encoding_ = 0;
    NdbError error_ = NdbError::kNone;
    std::string detail_;
    std::vector<BlockEntry> blocks_;  // sorted by bid after loading
    std::vector<NodeEntry> nodes_;
    std::set<uint64_t> visitedPages_;
    size_t pagesRead_ = 0;
};

// Little-endian readers over a byte string; callers check the bounds first.
inline uint16_t Le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                                 (static_cast<uint8_t>(s[at + 1]) << 8));
}
inline uint32_t Le32(const std::string& s, size_t at) {
    return Le16(s, at) | (static_cast<uint32_t>(Le16(s, at + 2)) << 16);
}
inline uint64_t Le64(const std::string& s, size_t at) {
    return Le32(s, at) | (static_cast<uint64_t>(Le32(s, at + 4)) << 32);
}

}  // namespace kd::contacts::pst
