/*
 * Copies text byte by byte, adding a second percent sign after each one: "5% off" becomes "5%%
 * off".
 */
#include "host/host_filter.h"

namespace Filtering::Avisynth2x {

std::string errorFormat(const std::string& text) {
    std::string format;
    format.reserve(text.size());
    for (const char c : text) {
        format += c;
        if (c == '%') {
            format += '%';
        }
    }
    return format;
}

}  // namespace Filtering::Avisynth2x
