// One printed document into the spool folder: the document is copied in, rendered or checked
// as a fax image, and the image and then the job file are put in place, each one whole.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

namespace kd::faxprinter {

enum class Failure {
    None,
    Document,     // the document is unusable: empty, of an unknown kind, or cannot be rendered
    Environment,  // the folder, the disk or Ghostscript failed; the same document may work later
    Cancelled,    // `cancel` was raised
};

struct PrintRequest {
    int input = -1;                  // the document, read from its current position to the end
    std::string spoolDir;            // the user's spool folder, made (mode 0700) when missing
    std::string documentName;        // DCNM
    std::string number;              // NMBR; empty leaves it out
    std::string name;                // NAME; empty leaves it out
    std::optional<uint32_t> dialog;  // ODLG when chosen
    uint32_t dcnr = 1;               // DCNR
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};  // for Ghostscript
    std::string ghostscript = "gs";                              // program name, looked up in PATH
    const volatile sig_atomic_t* cancel = nullptr;  // raised by a signal handler to stop early
};

struct PrintResult {
    Failure failure = Failure::None;
    std::string error;      // what went wrong, for the user or the printer log
    std::string jobFile;    // full path of the job file written
    std::string imageFile;  // full path of the TIFF written
    unsigned pages = 0;
};

// Nothing of a failed job is left in the folder (the folder itself may have been created).
PrintResult PrintToSpool(const PrintRequest& request);

}  // namespace kd::faxprinter
