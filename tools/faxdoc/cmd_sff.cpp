// faxdoc sff IN.tif OUT.sff [--logo PNG]: the SFF document a server before protocol 2.0 gets,
// with the given logo (none without --logo).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/faxdoc/loaders.h"
#include "client/faxdoc/png_reader.h"
#include "tools/faxdoc/command.h"
#include "tools/faxdoc/output_file.h"

namespace {

// Arguments may come in any order: "--logo" takes the next one as its path, any other word that
// starts with "-" (but not "-" alone) is refused, and the rest are files, exactly two of them,
// input then output.
int RunSff(int argc, char** argv) {
    std::vector<std::string> files;
    std::string logoPath;
    bool withLogo = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--logo") {
            if (i + 1 >= argc) return UsageError("--logo needs a PNG file");
            logoPath = argv[++i];
            withLogo = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option " + a);
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) return UsageError("sff takes an input and an output file");

    // Without --logo this empty record is passed as is; a logo that does not read ends the run
    // before the document is touched.
    Bmp logo;  // an empty record: no logo
    if (withLogo && PNGRead(&logo, logoPath.c_str()) != 1)
        return Failure("sff", logoPath + ": not a readable PNG image");
    std::string sff;
    int rc = LoadFaxAsSFF(files[0].c_str(), &sff, &logo);
    // Released before rc is checked, so the logo is freed on the failure path as well.
    BmpRelease(&logo);
    // Only a positive result counts as success and is printed on standard output; zero or below
    // goes into the message.
    if (rc <= 0)
        return Failure("sff",
                       files[0] + ": not a readable fax document (" + std::to_string(rc) + ")");
    // The message uses errno as WriteOutput leaves it.
    if (!WriteOutput(files[1], sff)) return Failure("sff", files[1] + ": " + std::strerror(errno));
    std::printf("%d\n", rc);
    return 0;
}

const FaxdocCommand kSff{"sff", RunSff};

}  // namespace
