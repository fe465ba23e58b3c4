// GermanSystemError lives with the operating-system layer, so that the platform's own programs
// speak German to users too; the base library's modules include it from here.
#pragma once

#include "platform/system/german_errors.h"
