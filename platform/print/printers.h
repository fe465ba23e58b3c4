// The system's printers as the client needs them: is the fax printer of this system installed,
// and which driver version does it carry.
#pragma once

#include <chrono>
#include <string>

namespace kd::print {

// The fax printer the detection settled on.
struct PrinterDriver {
    std::string printer;  // queue name; empty when no printer matched and could be opened
    int version = 0;      // its driver version; 0 when none, missing or not a number
};

// Where the detection's reports go (English lines for the log). This layer stands below the
// base library and its log: the program installs its log here. Without a sink reports are
// dropped. A plain function, so a report at the very end of the process meets no destroyed
// object.
using DiagnosticsSink = void (*)(const std::string& line);
void SetDiagnosticsSink(DiagnosticsSink sink);

// How long the whole detection may take: connecting, listing the printers and reading their
// driver files. An unreachable or stuck print server must not hold up the client's start.
inline constexpr std::chrono::milliseconds kDetectionTimeout{5000};

// Looks for the fax printer on the print server `server` (a socket path or host[:port]; empty
// means the default: CUPS_SERVER or client.conf). The first local queue whose make and model is
// "ZORVClient-Drucker" or "ZORVClient Printer Driver" (any case) and whose driver file (PPD)
// can be read decides; its version is the PPD's *ZORVDriverVersion. Failures are reported to the
// sink with their reason and give an empty result. Never throws. (The printer driver counts as
// present when the version is not 0.)
PrinterDriver FindPrinterDriver(const std::string& server = {},
                                std::chrono::milliseconds timeout = kDetectionTimeout);

}  // namespace kd::print
