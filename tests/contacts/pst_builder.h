// Writes small personal folders files for the tests: the header, both B-trees (one or two
// levels), data blocks in either encoding, data trees and heap-on-node property contexts, in the
// ANSI or the Unicode layout. It knows only what the reader needs, so each rule of the reader has
// a tiny file that shows it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kd::test::pst {

struct Prop {
    uint16_t id;
    uint16_t type;
    std::string value;  // the stored bytes
};

Prop Str8(uint16_t id, const std::string& cp1252);
Prop Unicode(uint16_t id, const std::string& utf8);  // stored as UTF-16LE
Prop Binary(uint16_t id, const std::string& bytes);
Prop Long(uint16_t id, uint32_t value);
Prop SysTime(uint16_t id, uint64_t fileTime);

struct Node {
    uint32_t nid = 0;
    uint32_t parent = 0;
    std::vector<Prop> props;
    bool spanBlocks = false;  // put the heap on two blocks behind a data tree
    std::string raw;          // when set: the node's data block as it is, no heap
};

struct Options {
    bool unicode = true;
    uint16_t version = 0;  // 0: 23 for Unicode, 14 for ANSI
    uint8_t encoding = 1;  // 0 none, 1 permutative, 2 cyclic
    bool twoLevelTrees = false;
};

struct Built {
    std::string bytes;
    uint64_t nodeRoot = 0;                 // file offset of the node B-tree's root page
    uint64_t blockRoot = 0;                // the same for the block B-tree
    std::map<uint32_t, uint64_t> dataOf;   // nid -> file offset of its (first) data block
    std::map<uint32_t, uint64_t> dataBid;  // nid -> bid of its data (a data tree's bid)
};

Built Build(const std::vector<Node>& nodes, const Options& options = {});

// Nodes of a typical file: the message store naming the top folder, folders, contacts.
Node MessageStore(uint32_t topFolder);
Node Folder(uint32_t nid, uint32_t parent, const std::string& containerClass);
Node Contact(uint32_t nid, uint32_t parent, std::vector<Prop> props,
             const std::string& messageClass = "IPM.Contact");

}  // namespace kd::test::pst
