// The base library's INI profile file ("zorvclient.ini" for the client, "zorv.kdp" otherwise).
// Every read writes the value it found back, so the file documents the keys the program reads.
#pragma once

#include <cstddef>

// Names the process's profile file; call before the first Ini* call. Default: "zorv.kdp".
void IniSetFileName(const char* fileName);
// Finds the file once per process (program folder, its parent, grandparent, machine data folder,
// temporary folder) and returns its full path. `fileName` null means the name set above.
const char* IniLocate(const char* fileName);
// Section null means "main". Section and key names compare without regard to case.
// The value (empty when missing), cut to the buffer; true when the key was in the file.
bool IniGetString(const char* section, const char* key, char* buf, size_t size);
// The value as an absolute path: relative ones are taken against "basedir" of section main,
// else against the current folder. False and empty when the key is empty or missing, or when
// the path does not fit the buffer (a cut path would name another file).
bool IniGetPath(const char* section, const char* key, char* buf, size_t size);
// 1 for "yes" (any case); 0 for "no", empty, or anything else, which is logged.
int IniGetYesNo(const char* section, const char* key);
// The signed decimal prefix; 0 when missing or malformed (a non-number is logged).
int IniGetNumber(const char* section, const char* key);
// Writes the value (null text deletes the key) under the file lock, replacing the file
// atomically. False (and logged) for names or values with line breaks or reserved characters,
// and when the file cannot be read or written.
bool IniSetString(const char* section, const char* key, const char* text);
