// deploykit: what a setup program cannot do by itself, as numbered conditions and actions it
// finds by index. The setup program asks for the display name of condition or action n, then
// calls the export with that number.
//
// Every condition and action takes the setup program's window (unused here), an argument that is
// not used, and three texts p1, p2, p3 (UTF-8, each may be null). Conditions return 1 (true) or
// 0; actions return 1 for success and 0 for failure unless said otherwise.
#pragma once

#include <cstdint>

#define DEPLOYKIT_EXPORT extern "C" __attribute__((visibility("default")))

// The buffers of the alias functions must hold this many bytes; longer names are cut.
constexpr int kDeployKitAliasSize = 64;

using DeployKitFunction = int32_t (*)(void* window, void* unused, const char* p1, const char* p2,
                                      const char* p3);

DEPLOYKIT_EXPORT int32_t GetDllVersion();
// The name of condition/action `index` copied into `buffer` (kDeployKitAliasSize bytes), which
// is returned; null for an index without one.
DEPLOYKIT_EXPORT char* GetConditionAlias(int32_t index, char* buffer);
DEPLOYKIT_EXPORT char* GetExecutionAlias(int32_t index, char* buffer);

// "MessageBoxYesNo" (p1 caption, p3 question): true when the user says yes.
DEPLOYKIT_EXPORT int32_t GetCondition_0(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
// "StringStartsWith" (p1 text, p3 prefix): true when both are given and the text begins with
// the prefix, ignoring case.
DEPLOYKIT_EXPORT int32_t GetCondition_2(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
// "Newer Version Available" (p1 update information file, p2 product key, p3 mode; "hide" shows
// nothing when there is no newer version).
DEPLOYKIT_EXPORT int32_t SetExecution_0(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
// "Newer Version Available (Silent)" (p1, p2): the same in the mode "hide".
DEPLOYKIT_EXPORT int32_t SetExecution_1(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
// "Add Application to Firewall Rules" (p1 program, p2 name shown): admits what the client
// receives (see firewall.h).
DEPLOYKIT_EXPORT int32_t SetExecution_3(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
// "Add Port Monitor" (p1 monitor name, p2 its backend's file name in the CUPS backend folder).
// Success also when the monitor is registered already.
DEPLOYKIT_EXPORT int32_t SetExecution_4(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
// "Remove Port Monitor" (p1 monitor name).
DEPLOYKIT_EXPORT int32_t SetExecution_5(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
// "MessageBox" (p1 text, p2 caption, p3 icon: MB_ICONINFORMATION, MB_ICONQUESTION,
// MB_ICONWARNING or MB_ICONERROR): the message box's result (1 for OK); 0 without text or
// caption.
DEPLOYKIT_EXPORT int32_t SetExecution_6(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
// "KillProcess" (p1 full path of one of the system's own programs, p2 milliseconds to wait):
// 1 when at least one process of exactly that executable ended.
DEPLOYKIT_EXPORT int32_t SetExecution_7(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
// "Remove Application from Firewall Rules" (p1 program, p2 name): takes away what
// SetExecution_3 added; success also when there was nothing to take.
DEPLOYKIT_EXPORT int32_t SetExecution_8(void*, void*, const char* p1, const char* p2,
                                        const char* p3);
