// Built as the platform interface: the value types below it are found, the waiter above it is not.
#include "platform/base/variant.h"
#include "platform/platform.h"

#include "wait/CWaitNDispatch.h"
