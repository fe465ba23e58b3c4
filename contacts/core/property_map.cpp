#include "contacts/core/property_map.h"

namespace kd::contacts {
namespace {

struct PropertyType {
    uint16_t id;
    uint32_t type;
};

// A linear list ending with a zero identifier; it is short and read once per property.
constexpr PropertyType kPropertyTypes[] = {
    {0x3A4D, 0x10100},  // gender
    {0x3A45, 0x10200},  // display name prefix
    {0x3A06, 0x10300},  // given name
    {0x3A44, 0x10400},  // middle name
    {0x3A11, 0x10500},  // surname
    {0x3A05, 0x10600},  // generation
    {0x3A16, 0x20100},  // company
    {0x3A18, 0x20200},  // department
    {0x3A17, 0x20300},  // title
    {0x3A02, 0x30000},  // callback telephone
    {0x3A1A, 0x30000},  // primary telephone
    {0x3A2D, 0x30000},  // ISDN
    {0x3A08, 0x30001},  // business telephone
    {0x3A1B, 0x30001},  // business telephone 2
    {0x3A57, 0x30001},  // company main telephone
    {0x3A09, 0x30002},  // home telephone
    {0x3A2F, 0x30002},  // home telephone 2
    {0x3A1F, 0x30003},  // other telephone
    {0x3A1C, 0x30100},  // mobile
    {0x3A1D, 0x30100},  // radio telephone
    {0x3A1E, 0x30100},  // car telephone
    {0x3A23, 0x30200},  // primary fax
    {0x3A24, 0x30201},  // business fax
    {0x3A25, 0x30202},  // home fax
    {0x3A21, 0x30300},  // pager
    {0x3A2C, 0x30400},  // telex
    {0x8039, 0x40000},  // e-mail addresses
    {0x803B, 0x40000},
    {0x803D, 0x40000},
    {0x8053, 0x40000},
    {0x805B, 0x40000},
    {0x807F, 0x40000},
    {0x8080, 0x40000},
    {0x8081, 0x40000},
    {0x3A15, 0x50000},  // postal address
    {0x801B, 0x50001},  // whole addresses: business, home, other
    {0x801A, 0x50002},
    {0x801C, 0x50003},
    {0x8049, 0x50101},  // business address parts
    {0x8047, 0x50201},
    {0x8046, 0x50301},
    {0x8048, 0x50401},
    {0x8045, 0x50501},
    {0x804A, 0x50601},
    {0x809E, 0x50101},
    {0x809C, 0x50201},
    {0x809B, 0x50301},
    {0x809D, 0x50401},
    {0x809A, 0x50501},
    {0x3A5A, 0x50102},  // home address parts
    {0x3A5C, 0x50202},
    {0x3A59, 0x50302},
    {0x3A5B, 0x50402},
    {0x3A5D, 0x50502},
    {0x3A5E, 0x50602},
    {0x3A60, 0x50103},  // other address parts
    {0x3A62, 0x50203},
    {0x3A5F, 0x50303},
    {0x3A61, 0x50403},
    {0x3A63, 0x50503},
    {0x3A64, 0x50603},
    {0x3A26, 0x50104},  // mailing address parts
    {0x3A28, 0x50204},
    {0x3A27, 0x50304},
    {0x3A2A, 0x50404},
    {0x3A29, 0x50504},
    {0x3A2B, 0x50604},
    {0x1000, 0x60000},  // body
    {0x3007, 0x70100},  // creation time
    {0x3008, 0x70200},  // last modification time
    {0x8070, 0x70200},
    {0x3A42, 0x70300},  // birthday
    {0x807E, 0x80000},  // web page
    {0x3A51, 0x80001},  // business home page
    {0x3A50, 0x80002},  // personal home page
    {0x300B, 0x90000},  // search key
    {0, 0},
};

}  // namespace

uint32_t ItemTypeOfProperty(uint16_t propertyId) {
    if (propertyId == 0) return 0;
    for (const PropertyType* p = kPropertyTypes; p->id != 0; ++p) {
        if (p->id == propertyId) return p->type;
    }
    return 0;
}

unsigned PropertyMapSize() {
    return sizeof kPropertyTypes / sizeof kPropertyTypes[0] - 1;
}

}  // namespace kd::contacts
