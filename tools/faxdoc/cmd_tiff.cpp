// faxdoc tiff IN.tif OUT.tif: reads every page and writes it back as the client writes pages
// (1-bit pages as Group 4, grey and colour with Deflate).
#include <string>

#include "client/faxdoc/tiff_writer.h"
#include "tools/faxdoc/command.h"

namespace {

int RunTiff(int argc, char** argv) {
    if (argc != 2) return UsageError("tiff takes an input and an output file");
    if (!TIFFRewrite(argv[0], argv[1])) {
        return Failure("tiff", std::string(argv[0]) + ": not written back (the log says why)");
    }
    return 0;
}

const FaxdocCommand kTiff{"tiff", RunTiff};

}  // namespace
