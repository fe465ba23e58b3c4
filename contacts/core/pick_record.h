/* The record a contacts window fills when it is used as a picker. Plain C: the library's export
 * header hands it to other programs, and the windows below the exports fill it. */
#ifndef KELDORA_CONTACTS_PICK_RECORD_H
#define KELDORA_CONTACTS_PICK_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the contacts window hands back to its caller (owned by the caller). */
typedef struct ContactPick {
    char* name;         /* receives the chosen contact's name line, or stays empty */
    uint32_t nameSize;  /* size of name in bytes; 0: name is not touched */
    char* value;        /* receives the chosen number or e-mail address, or stays empty */
    uint32_t valueSize; /* size of value in bytes; 0: value is not touched */
    uint32_t type;      /* receives the chosen item's type code, 0 when nothing was chosen */
} ContactPick;

#ifdef __cplusplus
}
#endif

#endif
