// A system error as a German user reads it. The C library speaks the locale the process runs in,
// which is English on most machines and in every service; a German message must not carry
// "No such file or directory" inside it. The common errors have German words; any other is named
// by its symbol ("Systemfehler EPIPE"), which a supporter can look up. Log lines keep the English
// text of FormatSystemError.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

// Without a trailing full stop, so the text fits inside a sentence or before a colon.
inline std::string GermanSystemError(int code) {
    switch (code) {
        case 0:
            return "Kein Fehler";
        case ENOENT:
            return "Die Datei oder der Ordner ist nicht vorhanden";
        case EACCES:
            return "Keine Berechtigung für den Zugriff";
        case EPERM:
            return "Der Vorgang ist nicht erlaubt";
        case ENOSPC:
            return "Der Datenträger ist voll";
        case EDQUOT:
            return "Das Speicherkontingent des Benutzers ist erschöpft";
        case EIO:
            return "Ein-/Ausgabefehler beim Zugriff auf den Datenträger";
        case EROFS:
            return "Der Datenträger ist schreibgeschützt";
        case ENOTDIR:
            return "Ein Teil des Pfads ist kein Ordner";
        case EISDIR:
            return "Der Pfad ist ein Ordner, keine Datei";
        case ELOOP:
            return "Zu viele symbolische Verknüpfungen im Pfad";
        case ENAMETOOLONG:
            return "Der Pfad ist zu lang";
        case EFBIG:
            return "Die Datei ist zu groß";
        case EEXIST:
            return "Die Datei ist bereits vorhanden";
        case ENOMEM:
            return "Nicht genügend Arbeitsspeicher";
        case EMFILE:
        case ENFILE:
            return "Zu viele geöffnete Dateien";
        case EBUSY:
        case ETXTBSY:
            return "Die Datei wird gerade verwendet";
        case EINVAL:
            return "Ungültige Angabe";
        case ENOTSUP:
            return "Nicht unterstützt";
        case EBADMSG:
            return "Die Daten sind beschädigt";
        case ETIMEDOUT:
            return "Zeitüberschreitung";
        case ECONNREFUSED:
            return "Die Verbindung wurde abgelehnt";
        case ENOEXEC:
            return "Die Datei ist kein ausführbares Programm";
        case EXDEV:
            return "Ziel liegt auf einem anderen Datenträger";
        default:
            break;
    }
    const char* name = strerrorname_np(code);
    return name ? std::string("Systemfehler ") + name
                : "Unbekannter Systemfehler " + std::to_string(code);
}
