// One service group using another on the same level: refused too.
#include "services/desktop/uBrowserService.h"
