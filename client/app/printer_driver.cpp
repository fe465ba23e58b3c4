/*
 * Returns the fax printer driver's version, with the print library's diagnostic lines written to
 * the client log.
 */
#include "client/app/printer_driver.h"

#include <string>

#include "common/cpp/log.h"
#include "platform/print/printers.h"

int GetPrinterDriverVersion() {
    kd::print::SetDiagnosticsSink([](const std::string& line) { LogPrintf("%s", line.c_str()); });
    return kd::print::FindPrinterDriver().version;
}
