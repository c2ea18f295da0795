// The one place that brings in the Windows headers, with the same settings everywhere.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7
#endif

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

// wingdi.h maps GetObject to GetObjectA, which would rename the platform's own member.
#ifdef GetObject
#undef GetObject
#endif
