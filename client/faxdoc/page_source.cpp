/*
 * Counts a TIFF's pages with a throwaway reader, then reopens the file in reader_, so stepping
 * starts at the first page.
 */
#include "client/faxdoc/page_source.h"

#include <sys/stat.h>

namespace kd::faxdoc {

int TiffPageSource::Open(const std::string& path) {
    struct stat st {};
    // kMissing comes only from a failed stat.
    if (stat(path.c_str(), &st) != 0) return kMissing;
    int count = 0;
    {
        TiffPageReader counter;
        if (int rc = counter.Open(path.c_str())) return rc;
        for (;;) {
            int rc = counter.Next();
            if (rc < 0) return rc;
            if (rc == 0) break;
            ++count;
        }
    }
    if (int rc = reader_.Open(path.c_str())) return rc;
    return count;
}

}  // namespace kd::faxdoc
