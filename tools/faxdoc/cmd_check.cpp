// faxdoc check IN.tif: the validation the transmit path makes before it sends a TIFF unchanged,
// page by page, so memory stays that of one page. "-" reads standard input (a file, not a
// pipe): the fax service hands a queued document over that way to a check that runs as the
// document's user, who may not open the queue's files by name.
#include <cstdio>
#include <string>

#include "client/faxdoc/tiff_reader.h"
#include "tools/faxdoc/command.h"

namespace {

int RunCheck(int argc, char** argv) {
    if (argc != 1) return UsageError("check takes one file");
    std::string in = argv[0];
    if (in.size() > 1 && in[0] == '-') return UsageError("unknown option " + in);
    TiffPageReader reader;
    int rc = in == "-" ? reader.OpenDescriptor(0, "standard input") : reader.Open(in.c_str());
    int pages = 0;
    while (rc == 0) {
        int step = reader.Next();
        if (step <= 0) {
            rc = step;
            break;
        }
        rc = reader.Check();
        if (rc == 0) ++pages;
    }
    if (rc == 0 && pages == 0) rc = kTiffOpenFailed;
    if (rc != 0) {
        Failure("check", in + ": not a readable fax document (" + std::to_string(rc) +
                             (pages > 0 ? ", page " + std::to_string(pages + 1) : "") + ")");
        std::printf("%d\n", rc);
        return 1;
    }
    std::printf("%d\n", pages);
    return 0;
}

const FaxdocCommand kCheck{"check", RunCheck};

}  // namespace
