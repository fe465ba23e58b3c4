// faxdoc pdf IN.tif OUT.pdf: every page of a fax TIFF as one A4 page of a PDF.
#include <string>

#include "client/faxdoc/pdf_writer.h"
#include "tools/faxdoc/command.h"

namespace {

int RunPdf(int argc, char** argv) {
    if (argc != 2) return UsageError("pdf takes an input and an output file");
    if (!TIFFToPDF(argv[0], argv[1])) {
        return Failure("pdf", std::string(argv[0]) + ": no PDF made (the log says why)");
    }
    return 0;
}

const FaxdocCommand kPdf{"pdf", RunPdf};

}  // namespace
