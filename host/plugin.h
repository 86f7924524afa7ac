#pragma once

#include "host/avisynth.h"

// Symbols the plug-in library exports; everything else in it is hidden.
#define QUILLIX_EXPORT __attribute__((visibility("default")))

// The entry point the host calls after loading the library. It is exported under this name and under
// the decorated name "_AvisynthPluginInit2@4".
extern "C" QUILLIX_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env);
using PluginInitFunction = const char* (*)(IScriptEnvironment* env);

// What the decorated name is linked as before the build renames it (same length, no '@').
#define QUILLIX_DECORATED_ENTRY_PLACEHOLDER "_AvisynthPluginInit2_4"
