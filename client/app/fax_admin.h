// "zorvclient -spool": the fax administration window as a process of its own, with its own spool
// watch (sorted, compacted, notifying the window). One per user session: a second start brings
// the open window to the front and ends.
#pragma once

namespace kd::client {

// The class name of the administration's endpoint and session lock.
inline constexpr const char kFaxAdminClass[] = "ZorvClientSpoolAdminClass";
// The command its endpoint takes: come to the front.
inline constexpr unsigned kFaxAdminRaise = 1;

// Needs the application object. Runs the window until the user closes it. True when the window
// ran or an open one was brought to the front; false (logged) when it could not run.
bool RunFaxAdministration();

}  // namespace kd::client
