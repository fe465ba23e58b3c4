/*
 * Maps the client's status codes to German texts and applies a status to a request record.
 * StatusText looks a code up in kTexts. ApplyStatus finds the code's row in kResults, sets the
 * record's FS_ state from it, and chooses a display call from the row's error flag, the quiet
 * option and SuccessText. Codes absent from kResults get a formatted "Fehler" or "Status" text,
 * split at 300. IsRetryable and IsCongestion test fixed code sets; every congestion code is also
 * retryable.
 */
#include "client/protocol/status_texts.h"

#include <array>

#include "common/cpp/display.h"
#include "common/cpp/textutil.h"

namespace {

struct CodeText {
    int code;
    const char* text;
};

// Searched linearly by StatusText, which returns the first entry with a matching code.
constexpr std::array kTexts{
    CodeText{101, "Nummer wird gewählt"},
    CodeText{102, "Gegenstelle antwortet"},
    CodeText{103, "Daten werden übertragen"},
    CodeText{104, "Daten werden empfangen"},
    CodeText{105, "Anruf wird signalisiert"},
    CodeText{106, "Anruf wird vorbereitet"},
    CodeText{107, "Anruf wird durchgeführt"},
    CodeText{108, "Verbindung wird aufgebaut"},
    CodeText{120, "Wird versandt"},
    CodeText{200, "Vorgang erfolgreich"},
    CodeText{201, "Vorgang abgebrochen"},
    CodeText{202, "Inaktiv"},
    CodeText{210, "Auftrag in Warteschlange übernommen"},
    CodeText{211, "Warteschlangenabfrage"},
    CodeText{212, "Auftrag abgebrochen"},
    CodeText{220, "Der Auftrag wurde weitergereicht"},
    CodeText{400, "Fehlerhafte Anfrage"},
    CodeText{401, "Benutzername oder Kennwort falsch"},
    CodeText{403, "Zugriff nicht erlaubt"},
    CodeText{404, "Funktion nicht verfügbar"},
    CodeText{408, "Timeout"},
    CodeText{500, "Server-Fehler"},
    CodeText{501, "Anfrage wird nicht unterstützt"},
    CodeText{503, "Service nicht verfügbar"},
    CodeText{505, "Clientversion wird nicht unterstützt"},
    CodeText{600, "Verbindungsfehler"},
    CodeText{601, "Keine Leitung frei"},
    CodeText{602, "Gegenstelle besetzt"},
    CodeText{603, "Gegenstelle antwortet nicht"},
    CodeText{604, "Nummer falsch"},
    CodeText{605, "Kein Freizeichen"},
    CodeText{606, "Gegenstelle hat aufgelegt"},
    CodeText{607, "Gegenstelle ist nicht kompatibel"},
    CodeText{608, "Gegenstelle ist nicht verbunden"},
    CodeText{609, "Serververbindungfehler"},
    CodeText{610, "Rückrufnummer nicht konfiguriert"},
    CodeText{611, "Eingangsdaten fehlerhaft"},
    CodeText{612, "Abbruch während der Übertragung"},
    CodeText{613, "Fehler bei der Auftragsweitergabe"},
};

// How a known code lands in a fax or callback record.
struct ResultRow {
    int code;
    uint32_t state;
    bool error;  // shown with ShowError (ShowStatus when quiet), else with ShowSuccess
};

// Only codes listed here get a specific FS_ state. 602 (busy) and 603 are not errors here and are
// shown with ShowSuccess, while 607 and 608 also map to FS_NO_ANSWER but are shown as errors.
constexpr std::array kResults{
    ResultRow{101, FS_DIALING, false},
    ResultRow{105, FS_DIALING, false},
    ResultRow{102, FS_ANSWERED, false},
    ResultRow{103, FS_TRANSMITTING, false},
    ResultRow{104, FS_RECEIVING, false},
    ResultRow{200, FS_COMPLETED, false},
    ResultRow{201, FS_COMPLETED, false},
    ResultRow{210, FS_COMPLETED, false},
    ResultRow{211, FS_COMPLETED, false},
    ResultRow{220, FS_COMPLETED, false},
    ResultRow{602, FS_BUSY, false},
    ResultRow{603, FS_NO_ANSWER, false},
    ResultRow{600, FS_FATAL_ERROR, true},
    ResultRow{400, FS_FATAL_ERROR, true},
    ResultRow{401, FS_FATAL_ERROR, true},
    ResultRow{403, FS_FATAL_ERROR, true},
    ResultRow{404, FS_FATAL_ERROR, true},
    ResultRow{408, FS_FATAL_ERROR, true},
    ResultRow{500, FS_FATAL_ERROR, true},
    ResultRow{501, FS_FATAL_ERROR, true},
    ResultRow{503, FS_FATAL_ERROR, true},
    ResultRow{505, FS_FATAL_ERROR, true},
    ResultRow{601, FS_LINE_UNAVAILABLE, true},
    ResultRow{609, FS_LINE_UNAVAILABLE, true},
    ResultRow{604, FS_BAD_ADDRESS, true},
    ResultRow{605, FS_NO_DIAL_TONE, true},
    ResultRow{606, FS_DISCONNECTED, true},
    ResultRow{607, FS_NO_ANSWER, true},
    ResultRow{608, FS_NO_ANSWER, true},
};

// Linear search; null sends ApplyStatus to its fallback for unlisted codes.
const ResultRow* FindResult(int code) {
    for (const ResultRow& row : kResults)
        if (row.code == code) return &row;
    return nullptr;
}

// The success text of a status row; null when the row completes silently.
const char* SuccessText(int code, uint32_t kind) {
    // For 200 the text depends on the kind: a callback shows "Verbindung hergestellt" and a fax
    // "Faxübertragung erfolgreich". Other codes fall back to the general text, so 101 shows
    // "Nummer wird gewählt".
    switch (code) {
        case 200:
            if (kind == kStatusKindCallback) return "Verbindung hergestellt";
            if (kind == kStatusKindFax) return "Faxübertragung erfolgreich";
            return "Vorgang erfolgreich";
        case 210:
            return "Auftrag in Warteschlange übernommen";
        case 211:
            // A queue query (211) completes with no message.
            return nullptr;
        case 220:
            return "Auftrag wurde weitergereicht";
        default:
            return StatusText(code);
    }
}

// "Fehler 650 (reason)" or "Fehler 650", cut to 63 bytes like the tray's text fields.
void FormatUnknown(char (&buf)[64], const char* word, int code, const char* reason) {
    // An empty reason is treated like a null one, so no empty parentheses appear.
    if (reason && *reason)
        StrPrintf(buf, sizeof buf, "%s %d (%s)", word, code, reason);
    else
        StrPrintf(buf, sizeof buf, "%s %d", word, code);
}

}  // namespace

const char* StatusText(int code) {
    for (const CodeText& t : kTexts)
        if (t.code == code) return t.text;
    // Unlisted codes get a fixed text, so callers may pass the result straight to a display call.
    return "Unbekannt";
}

bool IsRetryable(int code) {
    switch (code) {
        case 503:
        case 600:
        case 601:
        case 602:
        case 603:
        case 606:
        case 609:
            return true;
        default:
            return false;
    }
}

bool IsCongestion(int code) {
    return code == 503 || code == 601;
}

void ApplyStatus(StatusFields& fields, int code, const char* reason) {
    // Nothing is written here, so the record keeps its earlier status and code.
    if (code <= 100) return;
    // An options probe keeps the raw code as its status and shows nothing; HandleOptionsResponse
    // then compares that status with 200 directly.
    if (fields.kind == kStatusKindOptions) {
        fields.status = static_cast<uint32_t>(code);
        return;
    }
    // code is set for every code above 100, whether it is listed or not.
    fields.code = static_cast<uint32_t>(code);
    if (const ResultRow* row = FindResult(code)) {
        fields.status = row->state;
        if (row->error) {
            // The quiet bit turns error messages into a status line; successes are shown the same
            // way either way.
            if (fields.options & kStatusQuietOption)
                ShowStatus(StatusText(code));
            else
                ShowError(StatusText(code));
        } else if (const char* text = SuccessText(code, fields.kind)) {
            ShowSuccess(text);
        }
        return;
    }
    char text[64];
    // Example: 650 with reason "x" becomes FS_FATAL_ERROR and shows "Fehler 650 (x)". An unlisted
    // 250 with no reason becomes FS_COMPLETED and shows "Status 250".
    if (code >= 300) {
        fields.status = FS_FATAL_ERROR;
        FormatUnknown(text, "Fehler", code, reason);
        ShowError(text);
    } else {
        fields.status = FS_COMPLETED;
        FormatUnknown(text, "Status", code, reason);
        ShowSuccess(text);
    }
}
