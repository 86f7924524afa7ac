// The plug-in library: its entry point registers "qx_denoise" with the host.

#include "host/plugin.h"
#include "denoiser/spatial_filter.h"
#include "host/avisynth.h"
#include "host/registration.h"

extern "C" QUILLIX_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env) {
    Filtering::Avisynth2x::registerFilter<Filtering::Quillix::Filters::Spatial::Filter>(env);
    return "Quillix : a set of filter relying on anisotropic filtering";
}

// The host's loader looks the entry point up under its decorated name "_AvisynthPluginInit2@4". ELF
// linkers read an '@' in a symbol name as a version, so the alias is linked under a placeholder of the
// same length, which the build then renames in the library's dynamic symbol table.
extern "C" QUILLIX_EXPORT const char* decoratedPluginInit2(IScriptEnvironment* env) __asm__(
    QUILLIX_DECORATED_ENTRY_PLACEHOLDER) __attribute__((alias("AvisynthPluginInit2")));
