// A unit of the web layer that reaches up into the program layer: the check must refuse it.
#include "app/uQuorvelServer.h"
