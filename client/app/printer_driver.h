// The fax printer's driver version as the start needs it, with the detection's reports in the
// client's log.
#pragma once

// The driver version of the first local fax printer of this system ("ZORVClient-Drucker" or
// "ZORVClient Printer Driver" as make and model, any case) that can be opened; 0 when there is
// none or it names no version. The printer driver counts as present when this is not 0.
int GetPrinterDriverVersion();
