#pragma once

#include <string>

#include "framework/parameters.h"
#include "host/avisynth.h"
#include "host/host_filter.h"

namespace Filtering::Avisynth2x {

// The host's parameter-type entry of one declared parameter: its type letter, behind "[name]" when it
// is named (a named argument is optional, an unnamed one positional and required). A parameter whose
// type has no letter contributes nothing.
std::string parameterTypeString(const Parameter& parameter);
// The entries of every declared parameter, in declaration order.
std::string signatureTypeString(const Signature& signature);

// A host argument as the declared parameter's type. Floats arrive in single precision, and an integer
// given for a float becomes a float.
Value valueFromHost(const Parameter& declared, const AVSValue& argument);
// The declared name with the argument's value; an omitted (void) argument gives a copy of the declared
// default that is not defined.
Parameter parameterFromHost(const Parameter& declared, const AVSValue& argument);
// One parameter per declared one, matched with the host's arguments by position.
Parameters parametersFromHost(const AVSValue& args, const Signature& declared);

// The host's callback for a script call of T's function: the wrapped filter as a clip.
template <typename T>
AVSValue createFilter(AVSValue args, void* /*userData*/, IScriptEnvironment* env) {
    const Signature signature = T::signature();
    const Parameters parameters = parametersFromHost(args, signature);
    const AVSValue& source = args[0];
    return AVSValue(new Filter<T>(source.AsClip(), parameters, env));
}

// Registers T's function with the host under its signature's name.
template <typename T>
void registerFilter(IScriptEnvironment* env) {
    const std::string types = signatureTypeString(T::signature());
    const std::string name = T::signature().name;
    env->AddFunction(name.c_str(), types.c_str(), &createFilter<T>, nullptr);
}

}  // namespace Filtering::Avisynth2x
