/* Third-party providers build against the installed interface headers in plain C, found beside
 * each other: this must keep compiling as strict C with that folder on the include path. */
#include "fax_interface.h"

const char* ProviderStateName(DWORD state);

const char* ProviderStateName(DWORD state) {
    const char* name = FaxStateNameOrNull(state);
    return name != NULL ? name : (state == FS_COMPLETED ? "" : "?");
}
