/*
 * Reads an ordered parameter list by index or by name, returning copies, so changing a returned
 * value leaves the list as it was.
 */
#include "framework/parameters.h"

#include <stdexcept>

#include "framework/text.h"

namespace Filtering {

Parameter Parameters::at(int32_t i) const {
    if (i < 0 || i >= count()) {
        throw std::out_of_range("parameter index out of range");
    }
    return list[static_cast<std::size_t>(i)];
}

Value Parameters::valueAt(int32_t i) const {
    return at(i).value;
}

Value Parameters::find(const std::string& name) const {
    // A linear scan in list order, which is what makes the first match win.
    for (const Parameter& p : list) {
        if (equalIgnoringAsciiCase(p.name, name)) {
            return p.value;
        }
    }
    return Value();
}

}  // namespace Filtering
