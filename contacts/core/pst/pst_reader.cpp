/*
 * Turns a personal folders file into contact records. ReadContacts opens the node database, and
 * then a Walker indexes every node by its parent nid, loads the map from named-property ids to
 * long ids of the address set, and picks the start folder through the top-level nodes. Walk
 * descends through the folders but parses items only inside folders whose container class is
 * IPF.Contact. Parse turns string, time and search-key properties into typed record entries, and
 * items whose message class is IPM.Contact go to the callback. Exceptions thrown anywhere inside
 * are reported as kTooLarge.
 */
#include "contacts/core/pst/pst_reader.h"

#include <set>
#include <unordered_map>

#include "common/cpp/textutil.h"
#include "contacts/core/item_types.h"
#include "contacts/core/property_map.h"
#include "contacts/core/pst/ltp.h"
#include "contacts/core/text_convert.h"

namespace kd::contacts::pst {
namespace {

constexpr uint16_t kPropMessageClass = 0x001A;
constexpr uint16_t kPropContainerClass = 0x3613;
constexpr uint16_t kPropIpmSubtree = 0x35E0;
constexpr uint16_t kPropSearchKey = 0x300B;
constexpr uint16_t kPropNameGuids = 0x0002;
constexpr uint16_t kPropNameEntries = 0x0003;
// The low five bits of a node id name its kind.
constexpr uint32_t kNidTypeMask = 0x1F;
// The value of those low bits for a folder node; only such nodes are descended into.
constexpr uint32_t kNidTypeFolder = 0x02;

// {00062004-0000-0000-C000-000000000046} as stored.
constexpr unsigned char kAddressSet[16] = {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Named properties get their identifiers per file, in the order they were first used; the long
// ids of the address set are what stays the same. Maps identifier to long id.
using NameMap = std::unordered_map<uint16_t, uint32_t>;

// Returns false only when the map node is missing or its property context cannot be read. Missing
// or short streams leave the map empty and still return true.
bool LoadNameMap(const NdbFile& file, NameMap& map) {
    const NodeEntry* node = file.FindNode(kNameToIdMapNid);
    std::vector<Property> props;
    if (!node || !ReadPropertyContext(file, *node, props)) return false;
    std::string guids;
    std::string entries;
    for (const Property& p : props) {
        if (p.id == kPropNameGuids && p.type == kTypeBinary) guids = p.value;
        if (p.id == kPropNameEntries && p.type == kTypeBinary) entries = p.value;
    }
    // Each entry is 8 bytes: a long id, 16 bits of GUID index and kind, then the index. Trailing
    // bytes that do not fill an entry are ignored.
    for (size_t at = 0; at + 8 <= entries.size(); at += 8) {
        uint32_t lid = Le32(entries, at);
        uint16_t guidAndKind = Le16(entries, at + 4);
        uint16_t index = Le16(entries, at + 6);
        if (guidAndKind & 1) continue;  // a name given as a string
        // Example: guidAndKind 0x0006 has bit 0 clear and names GUID 3, the first 16 bytes of the
        // file's list, so the entry is kept only if those bytes equal kAddressSet.
        size_t guid = guidAndKind >> 1;
        // 1 and 2 are the two predefined sets; 3 and up index the file's own list.
        if (guid < 3 || (guid - 3) * 16 + 16 > guids.size()) continue;
        if (guids.compare((guid - 3) * 16, 16, reinterpret_cast<const char*>(kAddressSet), 16) !=
            0) {
            continue;
        }
        // Example: index 5 becomes identifier 0x8005. A later entry with the same index replaces
        // an earlier one.
        map[static_cast<uint16_t>(0x8000 + index)] = lid;
    }
    return true;
}

// Formats the first 16 bytes like a GUID, with the first three groups read little-endian and the
// rest byte by byte. The caller ensures at least 16 bytes.
std::string SearchKeyText(const std::string& v) {
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(v[i])); };
    return StrFormat("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Le32(v, 0), Le16(v, 4),
                     Le16(v, 6), b(8), b(9), b(10), b(11), b(12), b(13), b(14), b(15));
}

// What Parse learns about a node apart from the record: its kind and, from the node that carries
// it, the top folder's nid.
struct ParsedNode {
    bool contact = false;
    bool contactFolder = false;
    uint32_t ipmSubtree = 0;
};

class Walker {
  public:
    // deliver and outcome are held by reference, so the Walker must not outlive them. children_
    // maps each parent nid to indexes into file.nodes() in node-tree order, and top-level nodes
    // sit under parent 0.
    Walker(const NdbFile& file, const std::function<void(ContactRecord&)>& deliver,
           PstOutcome& outcome)
        : file_(file), deliver_(deliver), outcome_(outcome) {
        hasNameMap_ = LoadNameMap(file_, names_);
        for (size_t i = 0; i < file_.nodes().size(); ++i) {
            children_[file_.nodes()[i].parent].push_back(i);
        }
    }

    // The first top-level node that parses with a nonzero IPM subtree nid wins. If there is none,
    // or no top-level node at all, kDefaultStartFolder is used.
    uint32_t FindStartFolder() {
        auto it = children_.find(0);
        if (it == children_.end()) return kDefaultStartFolder;
        for (size_t index : it->second) {
            ParsedNode parsed;
            if (Parse(file_.nodes()[index], nullptr, parsed) && parsed.ipmSubtree != 0) {
                return parsed.ipmSubtree;
            }
        }
        return kDefaultStartFolder;
    }

    // Every folder below the top is walked, whatever its kind: a contact folder may sit anywhere,
    // below the inbox as well as beside it. Items are read only inside contact folders, so the
    // mails of a large file cost nothing and contacts lying in deleted items or conflict folders
    // stay out.
    void Walk(uint32_t folder, bool contactFolder, int depth) {
        // walked_ stops a folder from being walked twice, so a folder listed under its own
        // descendants cannot loop. depth bounds the recursion at kMaxFolderDepth.
        if (depth > kMaxFolderDepth || !walked_.insert(folder).second) return;
        auto it = children_.find(folder);
        if (it == children_.end()) return;
        for (size_t index : it->second) {
            const NodeEntry& node = file_.nodes()[index];
            if (node.nid == folder) continue;
            bool isFolder = (node.nid & kNidTypeMask) == kNidTypeFolder;
            // Outside contact folders only subfolders are parsed. Each folder's flag comes from
            // its own container class, not from its parent.
            if (!isFolder && !contactFolder) continue;
            ContactRecord record;
            ParsedNode parsed;
            // Folders are parsed without a record, so they offer nothing. Any node whose property
            // context fails to read is counted as skipped.
            if (!Parse(node, isFolder ? nullptr : &record, parsed)) {
                ++outcome_.skippedNodes;
                continue;
            }
            if (isFolder) {
                Walk(node.nid, parsed.contactFolder, depth + 1);
            } else if (parsed.contact) {
                ++outcome_.contacts;
                deliver_(record);
            }
        }
    }

    // Whether the folder is a contact folder itself.
    bool IsContactFolder(uint32_t folder) {
        // False for a nid absent from the node tree or for a node that does not parse.
        const NodeEntry* node = file_.FindNode(folder);
        ParsedNode parsed;
        return node && Parse(*node, nullptr, parsed) && parsed.contactFolder;
    }

  private:
    // Ids below 0x8000 use the fixed property table, and named ids go through the file's map,
    // giving 0 when absent from it. Without a map, the fixed table is asked for every id.
    uint32_t ItemTypeOf(uint16_t id) const {
        if (id < 0x8000 || !hasNameMap_) return ItemTypeOfProperty(id);
        auto it = names_.find(id);
        return it == names_.end() ? 0 : ItemTypeOfAddressLid(it->second);
    }

    // Nothing is added while a folder is parsed (no record) or for a property whose type is 0.
    void Offer(ContactRecord* record, uint16_t id, std::string text) {
        if (!record) return;
        if (uint32_t type = ItemTypeOf(id)) record->AddUnique(type, std::move(text));
    }

    bool Parse(const NodeEntry& node, ContactRecord* record, ParsedNode& parsed) {
        std::vector<Property> props;
        if (!ReadPropertyContext(file_, node, props)) return false;
        for (const Property& p : props) {
            switch (p.type) {
                case kTypeString8:
                case kTypeUnicode: {
                    std::string text;
                    if (p.type == kTypeString8) {
                        // The 8-bit value is cut at its first NUL before conversion.
                        text = Cp1252ToUtf8(p.value.substr(0, p.value.find('\0')));
                    } else {
                        text = Utf16LeToUtf8(p.value);
                        // The converted text may take the value's length plus one byte.
                        if (text.size() > p.value.size() + 1) continue;
                    }
                    // Classes compare without regard to case, and the text is offered to the
                    // record either way.
                    if (p.id == kPropMessageClass && EqualsNoCase(text, "IPM.Contact")) {
                        parsed.contact = true;
                    }
                    if (p.id == kPropContainerClass && EqualsNoCase(text, "IPF.Contact")) {
                        parsed.contactFolder = true;
                    }
                    Offer(record, p.id, std::move(text));
                    break;
                }
                case kTypeSysTime:
                    // Only an 8-byte time is offered; other lengths are ignored.
                    if (p.value.size() == 8) Offer(record, p.id, FileTimeText(Le64(p.value, 0)));
                    break;
                case kTypeBinary:
                    if (p.id == kPropIpmSubtree && p.value.size() >= 24) {
                        // The folder nid is the four bytes at offset 20 of the value.
                        parsed.ipmSubtree = Le32(p.value, 20);
                    } else if (p.id == kPropSearchKey && p.value.size() >= 16) {
                        Offer(record, p.id, SearchKeyText(p.value));
                    }
                    break;
                default:
                    break;
            }
        }
        return true;
    }

    const NdbFile& file_;
    const std::function<void(ContactRecord&)>& deliver_;
    PstOutcome& outcome_;
    NameMap names_;
    bool hasNameMap_ = false;
    std::unordered_map<uint32_t, std::vector<size_t>> children_;
    std::set<uint32_t> walked_;
};

}  // namespace

// Looks up the long ids kept by LoadNameMap. Anything unlisted yields 0, which Offer drops.
uint32_t ItemTypeOfAddressLid(uint32_t lid) {
    switch (lid) {
        case 0x8083:  // e-mail 1, 2, 3
        case 0x8093:
        case 0x80A3:
            return kEmail;
        case 0x801A:
            return kAddress | kHome;  // whole addresses
        case 0x801B:
            return kAddress | kBusiness;
        case 0x801C:
            return kAddress | kOther;
        case 0x8045:
            return kStreet | kBusiness;  // business address parts
        case 0x8046:
            return kCity | kBusiness;
        case 0x8047:
            return kRegion | kBusiness;
        case 0x8048:
            return kPostalCode | kBusiness;
        case 0x8049:
            return kCountry | kBusiness;
        case 0x804A:
            return kPostBox | kBusiness;
        case 0x802B:
            return kWebPage;
        default:
            return 0;
    }
}

PstOutcome ReadContacts(const ByteSource& source,
                        const std::function<void(ContactRecord&)>& deliver) {
    PstOutcome outcome;
    try {
        NdbFile file(source);
        // When Open fails, ok stays false and the database's error and detail are passed on.
        if (!file.Open()) {
            outcome.error = file.error();
            outcome.detail = file.detail();
            return outcome;
        }
        Walker walker(file, deliver, outcome);
        uint32_t start = walker.FindStartFolder();
        // The start folder's own class decides whether its direct items are read.
        walker.Walk(start, walker.IsContactFolder(start), 0);
        outcome.ok = true;
    } catch (const std::exception& e) {
        // Only allocation can throw here; a file that asks for too much is a failed read.
        outcome.ok = false;
        // Counts already made before the throw stay in the outcome.
        outcome.error = NdbError::kTooLarge;
        outcome.detail = e.what();
    }
    return outcome;
}

}  // namespace kd::contacts::pst
