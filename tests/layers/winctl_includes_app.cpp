// Built as window control: the layers below are found, the form above it is not.
#include "platform/base/error.h"
#include "platform/platform.h"
#include "wait/CWaitNDispatch.h"
#include "winctl/window_search.h"

#include "app/RestartDomivaneForm.h"
