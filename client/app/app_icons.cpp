#include "client/app/app_icons.h"

#include "client/ui/icons.h"
