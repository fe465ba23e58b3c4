// Why a source failed: one record per thread, so concurrent rebuilds never mix their messages.
#pragma once

#include <cstdint>
#include <string>

namespace kd::contacts {

// Fills this thread's record: the given text, or the German text of the system error `code` when
// there is none (empty for code 0), followed by " (Fehler %08x)" for codes from 0x80000000 and
// " (Fehler %u)" below. The text is cut to 255 bytes at a character boundary.
void SetImportError(uint32_t code, const char* text = nullptr);
// Code 0 and an empty text.
void ResetImportError();
uint32_t ImportErrorCode();
std::string ImportErrorText();

}  // namespace kd::contacts
