#pragma once

#include "host/avisynth.h"

// Symbols the plug-in library exports; everything else in it is hidden.
#define QUILLIX_EXPORT __attribute__((visibility("default")))

// The entry point the host calls after loading the library, and the two names it is exported under.
extern "C" QUILLIX_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env);
using PluginInitFunction = const char* (*)(IScriptEnvironment* env);

inline constexpr const char* pluginEntryName = "AvisynthPluginInit2";
inline constexpr const char* pluginDecoratedEntryName = "_AvisynthPluginInit2@4";
// What the decorated name is linked as before the build renames it (same length, no '@').
#define QUILLIX_DECORATED_ENTRY_PLACEHOLDER "_AvisynthPluginInit2_4"
