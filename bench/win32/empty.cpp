// The smallest program of this toolchain: what every executable of ours carries anyway.
#include "platform/win32/windows_api.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
