// faxdoc png IN.tif OUT.png: the thumbnail of the first page, as the job lists show it.
#include <string>

#include "client/faxdoc/png_writer.h"
#include "tools/faxdoc/command.h"

namespace {

// The job lists' thumbnail area.
constexpr int kThumbnailWidth = 216;
constexpr int kThumbnailHeight = 292;

int RunPng(int argc, char** argv) {
    if (argc != 2) return UsageError("png takes an input and an output file");
    if (!TIFFToPNG(argv[0], argv[1], kThumbnailWidth, kThumbnailHeight)) {
        return Failure("png", std::string(argv[0]) + ": no thumbnail made (the log says why)");
    }
    return 0;
}

const FaxdocCommand kPng{"png", RunPng};

}  // namespace
