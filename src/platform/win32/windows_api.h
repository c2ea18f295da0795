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
#include <psapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

// These headers map some names to their A, W or K32 forms, which would rename the platform's
// own members; the code calls the forms it means by their full names.
#ifdef GetObject
#undef GetObject
#endif
#ifdef EnumProcesses
#undef EnumProcesses
#endif
#ifdef QueryFullProcessImageName
#undef QueryFullProcessImageName
#endif
