// Built as the restart program: the layers below are found, the task's setup above it is not.
#include "app/program.h"
#include "app/run_time.h"
#include "platform/setup_platform.h"

#include "setup/companion.h"
