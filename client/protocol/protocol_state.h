// Process-wide protocol values shared by the transfers, the server test and the send scheduler.
// They are plain words without a lock; readers take them as hints.
#pragma once

#include <cstdint>
#include <ctime>

// Server protocol version: high nibble major, low nibble minor; 0x09 until a server answered.
uint8_t ServerProtocolVersion();
void SetServerProtocolVersion(uint8_t version);
// The last "x-options" value a server sent.
uint32_t ServerOptionBits();
void SetServerOptionBits(uint32_t bits);
// Server connections open now; the tray refuses a session end while it is not 0.
int ActiveConnections();
void AddActiveConnection();
// Lowers the count, never below 0.
void RemoveActiveConnection();
// Time (seconds since 1970) of the last attempt to reach the server; 0 before the first.
time_t LastContact();
void SetLastContact(time_t when);
