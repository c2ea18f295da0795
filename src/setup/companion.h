// RestartDomivaneTask.exe: the nightly task's setup, a verb a run.
//   schedule [minutes] [HH:MM]   register the task "Restart Domivane" for this user
//   check                        say whether tonight's restart will work, a line per promise
//   unschedule                   remove the task
//   xml [minutes] [HH:MM]        print the definition schedule would register
#pragma once

#include "platform/platform.h"
#include "platform/setup_platform.h"

namespace rd::setup {

enum CompanionExit : int {
    kCompanionOk = 0,
    kCompanionFailed = 1,    // nothing registered or removed; check: a promise fails
    kCompanionBadInput = 2,  // words it does not take; check: none fails, but one cannot be told
};

int RunCompanion(Platform& platform, SetupPlatform& setup);

}  // namespace rd::setup
