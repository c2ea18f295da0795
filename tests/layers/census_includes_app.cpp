// Built as the census: the platform below it is found, the program above it is not.
#include "platform/platform.h"
#include "census/WindowCount.h"

#include "app/program.h"
