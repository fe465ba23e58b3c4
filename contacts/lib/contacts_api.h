/* The exports of the contacts library: plain C functions by name, for the client and for other
 * programs. Neither side frees what the other allocated; no function throws. */
#ifndef KELDORA_CONTACTS_API_H
#define KELDORA_CONTACTS_API_H

#include <stdint.h>

#include "contacts/core/pick_record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONTACTS_EXPORT __attribute__((visibility("default")))

/* The contacts window; returns when it closes: 1. `owner` is the caller's window (a QWidget*, or
 * null), which takes no input meanwhile. With `pick` the window is a picker: it empties the
 * buffers and the type when it opens, and clicking a number or address fills them; without, a
 * clicked number goes to the clipboard. 0 at once when the window is already open (it comes to the
 * front and `pick` is left alone) or cannot be shown (no application object of the GUI). Called
 * off the GUI thread it waits for the GUI thread to show the window. */
CONTACTS_EXPORT int32_t OpenContactsWindow(void* owner, ContactPick* pick);
/* The contacts settings window; returns when it closes: 1 after "OK" (the settings are written),
 * 0 after "Abbrechen" or closing, and 0 at once when it is already open or cannot be shown. */
CONTACTS_EXPORT int32_t OpenContactsConfig(void* owner);
/* Starts the background update (once per process; later calls do nothing). 1. */
CONTACTS_EXPORT int32_t InitContacts(void);
/* Rebuilds the database now on the calling thread. flags: 1 message boxes owned by `owner`,
 * 2 every source read fully. Nonzero when the new database was put in place. */
CONTACTS_EXPORT int32_t UpdateContacts(void* owner, uint32_t flags);
/* "Contacts\LastUpdate": Unix time of the last rebuild, 0 when never. */
CONTACTS_EXPORT uint32_t GetContactsLastSyncInfo(void);
/* Replaces the database with `count` generated contacts. Nonzero on success. */
CONTACTS_EXPORT int32_t CreateTestDatabase(int32_t count);

#ifdef __cplusplus
}
#endif

#endif
