/*
 * Turns a filter's declared signature into the host's type string, and the arguments of a script
 * call back into framework parameters. Both directions walk the declared parameters in the same
 * order: signatureTypeString joins the entries from parameterTypeString, and parametersFromHost
 * later reads args[i] for declaration i. parameterFromHost settles omitted arguments first, then
 * valueFromHost converts the others by the declared type.
 */
#include "host/registration.h"

#include "host/host_clip.h"

namespace Filtering::Avisynth2x {

std::string parameterTypeString(const Parameter& parameter) {
    const char* letter = nullptr;
    switch (parameter.value.type) {
        case ValueType::Int:
            letter = "i";
            break;
        case ValueType::Float:
            letter = "f";
            break;
        case ValueType::String:
            letter = "s";
            break;
        case ValueType::Bool:
            letter = "b";
            break;
        case ValueType::Clip:
            letter = "c";
            break;
        default:
            // Leaves before the prefix is built, so the name is dropped too and no bare "[name]"
            // enters the string.
            return std::string();
    }
    const std::string prefix = parameter.name.empty() ? std::string() : "[" + parameter.name + "]";
    return prefix + letter;
}

// An unnamed clip followed by a float named sigma gives "c[sigma]f".
std::string signatureTypeString(const Signature& signature) {
    std::string types;
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        types += parameterTypeString(signature.parameters.at(i));
    }
    return types;
}

Value valueFromHost(const Parameter& declared, const AVSValue& argument) {
    switch (declared.value.type) {
        case ValueType::Int:
            return Value(static_cast<int32_t>(argument.AsInt()));
        case ValueType::Float:
            return Value(argument.AsFloat());
        case ValueType::String:
            return Value(std::string(argument.AsString()));
        case ValueType::Bool:
            return Value(argument.AsBool());
        case ValueType::Clip:
            return Value(Ref<Filtering::Clip>(new Clip(argument.AsClip())));
        default:
            return Value();
    }
}

Parameter parameterFromHost(const Parameter& declared, const AVSValue& argument) {
    // 'v' is the host's void type. The test comes before the conversion because an omitted
    // argument holds no value to convert.
    if (argument.Type() == 'v') {
        Parameter omitted = declared;
        omitted.value.defined = false;
        return omitted;
    }
    return Parameter(valueFromHost(declared, argument), declared.name);
}

Parameters parametersFromHost(const AVSValue& args, const Signature& declared) {
    Parameters parameters;
    for (int32_t i = 0; i < declared.parameters.count(); ++i) {
        parameters.add(parameterFromHost(declared.parameters.at(i), args[i]));
    }
    return parameters;
}

}  // namespace Filtering::Avisynth2x
