/*
 * Keeps the last import failure of each thread in one thread-local record. SetImportError builds
 * the message and its numeric suffix, ResetImportError clears the record, and the two getters read
 * it back on the same thread.
 */
#include "contacts/core/import_error.h"

#include <cstring>

#include "base/text/control.h"
#include "common/cpp/textutil.h"
#include "platform/system/german_errors.h"

namespace kd::contacts {
namespace {

struct ImportError {
    uint32_t code = 0;
    char text[256] = {};
};

thread_local ImportError tError;

}  // namespace

void SetImportError(uint32_t code, const char* text) {
    char message[256] = {};
    if (text) {
        StrCopy(message, sizeof message, text);
    } else if (code != 0 && code < 0x80000000u) {
        // Only codes below 0x80000000 have a system error text; a larger code without text gets
        // the generic unknown-error message.
        StrCopy(message, sizeof message, GermanSystemError(static_cast<int>(code)) + ".");
    } else if (code != 0) {
        StrCopy(message, sizeof message, "Unbekannter Fehler.");
    }
    // Outside text must not carry a line break into the log line or the message box title.
    kd::text::ReplaceControlCharacters(message, ' ');
    char suffix[32];
    // For example, 0x80004005 gives " (Fehler 80004005)" and 2 gives " (Fehler 2)".
    if (code >= 0x80000000u) {
        StrPrintf(suffix, sizeof suffix, " (Fehler %08x)", code);
    } else {
        StrPrintf(suffix, sizeof suffix, " (Fehler %u)", code);
    }
    tError.code = code;
    StrCopy(tError.text, sizeof tError.text, message);
    StrAppend(tError.text, sizeof tError.text, suffix);
}

void ResetImportError() {
    tError.code = 0;
    tError.text[0] = '\0';
}

uint32_t ImportErrorCode() {
    return tError.code;
}
std::string ImportErrorText() {
    return tError.text;
}

}  // namespace kd::contacts
