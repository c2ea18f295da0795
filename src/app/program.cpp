#include "app/program.h"

#include "app/RestartDomivaneForm.h"

namespace rd {

int RunProgram(Platform& platform) {
    RestartDomivaneForm form(platform);
    form.Form_Load();
    // The program sets no exit status of its own.
    return 0;
}

}  // namespace rd
