// Built as the value types: the platform interface above them is not found.
#include "platform/base/error.h"
#include "platform/base/variant.h"

#include "platform/platform.h"
