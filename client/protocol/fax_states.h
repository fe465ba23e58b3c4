// The device states of the fax service provider interface, with their published values. They are
// the result vocabulary of every server request: a request record's `status` holds one of them
// (or 0 for a free slot), the bridge hands them to the providers, and the telephony provider
// turns them into call states. Header only, so the bridge and the providers can share it without
// linking the protocol library.
#pragma once

#include <cstdint>

// The fax service's interface header defines the same states for C; whichever comes first
// defines them.
#ifndef KELDORA_FS_STATES
#define KELDORA_FS_STATES
inline constexpr uint32_t FS_INITIALIZING = 0x20000000;
inline constexpr uint32_t FS_DIALING = 0x20000001;
inline constexpr uint32_t FS_TRANSMITTING = 0x20000002;
inline constexpr uint32_t FS_RECEIVING = 0x20000004;
inline constexpr uint32_t FS_COMPLETED = 0x20000008;
inline constexpr uint32_t FS_LINE_UNAVAILABLE = 0x20000020;
inline constexpr uint32_t FS_BUSY = 0x20000040;
inline constexpr uint32_t FS_NO_ANSWER = 0x20000080;
inline constexpr uint32_t FS_BAD_ADDRESS = 0x20000100;
inline constexpr uint32_t FS_NO_DIAL_TONE = 0x20000200;
inline constexpr uint32_t FS_DISCONNECTED = 0x20000400;
inline constexpr uint32_t FS_FATAL_ERROR = 0x20000800;
inline constexpr uint32_t FS_ANSWERED = 0x20800000;
#endif

// The name of a state for log lines ("FS_BUSY"); "FS_?" for anything else.
constexpr const char* FaxStateName(uint32_t state) {
    switch (state) {
        case FS_INITIALIZING:
            return "FS_INITIALIZING";
        case FS_DIALING:
            return "FS_DIALING";
        case FS_TRANSMITTING:
            return "FS_TRANSMITTING";
        case FS_RECEIVING:
            return "FS_RECEIVING";
        case FS_COMPLETED:
            return "FS_COMPLETED";
        case FS_LINE_UNAVAILABLE:
            return "FS_LINE_UNAVAILABLE";
        case FS_BUSY:
            return "FS_BUSY";
        case FS_NO_ANSWER:
            return "FS_NO_ANSWER";
        case FS_BAD_ADDRESS:
            return "FS_BAD_ADDRESS";
        case FS_NO_DIAL_TONE:
            return "FS_NO_DIAL_TONE";
        case FS_DISCONNECTED:
            return "FS_DISCONNECTED";
        case FS_FATAL_ERROR:
            return "FS_FATAL_ERROR";
        case FS_ANSWERED:
            return "FS_ANSWERED";
        default:
            return "FS_?";
    }
}
