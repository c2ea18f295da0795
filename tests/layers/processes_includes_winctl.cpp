// Built as the process layer: the platform below it is found, the window control above it is not.
#include "platform/platform.h"
#include "processes/process.h"
#include "processes/process_list.h"

#include "winctl/server_identity.h"
