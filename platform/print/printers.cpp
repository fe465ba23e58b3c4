// TEMPORARY: printer detection over CUPS is being written on its own branch and replaces this
// file. Until it lands, no fax printer is ever found, so the client starts without its spooler.
#include "platform/print/printers.h"

int GetPrinterDriverVersion() {
    return 0;
}
