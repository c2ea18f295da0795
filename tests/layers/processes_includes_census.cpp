// Built as the process layer: the platform below it is found, the census above it is not.
#include "platform/platform.h"
#include "processes/process_list.h"

#include "census/exit_check.h"
