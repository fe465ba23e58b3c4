/* The exports of the contacts library: plain C functions by name, for the client and for other
 * programs. Neither side frees what the other allocated; no function throws. */
#ifndef KELDORA_CONTACTS_API_H
#define KELDORA_CONTACTS_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CONTACTS_EXPORT __attribute__((visibility("default")))

/* What the contacts window hands back to its caller (owned by the caller). */
typedef struct ContactPick {
    char* name;         /* receives the chosen contact's name line, or stays empty */
    uint32_t nameSize;  /* size of name in bytes; 0: name is not touched */
    char* value;        /* receives the chosen number or e-mail address, or stays empty */
    uint32_t valueSize; /* size of value in bytes; 0: value is not touched */
    uint32_t type;      /* receives the chosen item's type code, 0 when nothing was chosen */
} ContactPick;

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
