// Checks that a received fax document really is what its Content-Type says: every TIFF page
// decodes, every SFF record parses and every coded SFF line decodes to a full line.
#pragma once

#include <string>

#include "counterparts/server/journal.h"

namespace ksim {

struct DocumentReport {
    bool ok = false;
    std::string error;  // why the document was refused
    Json info;          // for the journal: kind, pages and their properties
};

DocumentReport CheckTiff(const std::string& data);
DocumentReport CheckSff(const std::string& data);

}  // namespace ksim
