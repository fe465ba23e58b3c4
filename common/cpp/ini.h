// The base library's INI profile file ("zorvclient.ini" for the client, "zorv.kdp" otherwise).
// Every read writes the value it found back, so the file documents the keys the program reads.
#pragma once

#include <cstddef>

// Names the process's profile file; call before the first Ini* call. Default: "zorv.kdp".
void IniSetFileName(const char* fileName);
// Finds the file once per process (program folder, its parent, grandparent, machine data folder,
// temporary folder) and returns its full path. `fileName` null means the name set above.
const char* IniLocate(const char* fileName);
// Section null means "main".
bool IniGetString(const char* section, const char* key, char* buf, size_t size);
bool IniGetPath(const char* section, const char* key, char* buf, size_t size);
int IniGetYesNo(const char* section, const char* key);
int IniGetNumber(const char* section, const char* key);
bool IniSetString(const char* section, const char* key, const char* text);
