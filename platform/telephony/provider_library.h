// A provider library loaded into this process: dlopen and the table of its entry points.
#pragma once

#include <memory>
#include <string>

#include "platform/telephony/tapi.h"

namespace kd::tel {

// Every entry point a provider may export; the ones it does not export stay null.
struct TspiEntryPoints {
    PFN_TSPI_providerInit providerInit = nullptr;
    PFN_TSPI_providerEnumDevices providerEnumDevices = nullptr;
    PFN_TSPI_providerShutdown providerShutdown = nullptr;
    PFN_TSPI_providerCreateLineDevice providerCreateLineDevice = nullptr;
    PFN_TSPI_providerGenericDialogData providerGenericDialogData = nullptr;
    PFN_TSPI_providerUIIdentify providerUIIdentify = nullptr;
    PFN_TSPI_lineNegotiateTSPIVersion lineNegotiateTSPIVersion = nullptr;
    PFN_TSPI_phoneNegotiateTSPIVersion phoneNegotiateTSPIVersion = nullptr;
    PFN_TSPI_lineGetDevCaps lineGetDevCaps = nullptr;
    PFN_TSPI_lineGetAddressCaps lineGetAddressCaps = nullptr;
    PFN_TSPI_lineGetNumAddressIDs lineGetNumAddressIDs = nullptr;
    PFN_TSPI_lineGetID lineGetID = nullptr;
    PFN_TSPI_lineOpen lineOpen = nullptr;
    PFN_TSPI_lineClose lineClose = nullptr;
    PFN_TSPI_lineSetStatusMessages lineSetStatusMessages = nullptr;
    PFN_TSPI_lineSetDefaultMediaDetection lineSetDefaultMediaDetection = nullptr;
    PFN_TSPI_lineMakeCall lineMakeCall = nullptr;
    PFN_TSPI_lineDial lineDial = nullptr;
    PFN_TSPI_lineDrop lineDrop = nullptr;
    PFN_TSPI_lineGetCallInfo lineGetCallInfo = nullptr;
    PFN_TSPI_lineAnswer lineAnswer = nullptr;
    PFN_TSPI_lineGetAddressID lineGetAddressID = nullptr;
    PFN_TSPI_lineGetAddressStatus lineGetAddressStatus = nullptr;
    PFN_TSPI_lineGetCallStatus lineGetCallStatus = nullptr;
    PFN_TSPI_lineGetDevConfig lineGetDevConfig = nullptr;
    PFN_TSPI_lineGetIcon lineGetIcon = nullptr;
    PFN_TSPI_lineGetLineDevStatus lineGetLineDevStatus = nullptr;
    PFN_TSPI_lineSetAppSpecific lineSetAppSpecific = nullptr;
    PFN_TSPI_lineSetDevConfig lineSetDevConfig = nullptr;
    PFN_TUISPI_lineConfigDialog uiLineConfigDialog = nullptr;
    PFN_TUISPI_lineConfigDialogEdit uiLineConfigDialogEdit = nullptr;
    PFN_TUISPI_providerConfig uiProviderConfig = nullptr;
    PFN_TUISPI_providerInstall uiProviderInstall = nullptr;
    PFN_TUISPI_providerRemove uiProviderRemove = nullptr;
};

class ProviderLibrary {
  public:
    // Loads the library at `path` and resolves its entry points. A library without the entry
    // points every provider must have (provider init, enumeration and shutdown, line version
    // negotiation, line open and close) is refused. Null with the reason in `why`.
    //
    // The library stays mapped until the process ends, even after this object is gone: a
    // provider may have started threads that run its code, and unmapping it under them would
    // crash the process.
    static std::unique_ptr<ProviderLibrary> Load(const std::string& path, std::string* why);

    const TspiEntryPoints& tspi() const { return tspi_; }
    const std::string& path() const { return path_; }

  private:
    ProviderLibrary() = default;
    TspiEntryPoints tspi_;
    std::string path_;
};

}  // namespace kd::tel
