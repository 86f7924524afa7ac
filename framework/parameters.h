#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/clip.h"
#include "framework/ref.h"

namespace Filtering {

enum class ValueType : int32_t {
    Int = 0,
    Float = 1,
    String = 2,
    Bool = 3,
    Clip = 4,
    Undefined = 5,
};

// A typed argument value. Fields other than the one that type names stay zero, false, empty or null.
// defined: in a signature, whether the value is a default; in a filter's parameters, whether the caller
// gave the argument (an omitted one carries a copy of the default with defined false).
struct Value {
    ValueType type = ValueType::Undefined;
    bool defined = false;
    Ref<Clip> clipValue;
    int32_t intValue = 0;
    std::string stringValue;
    bool boolValue = false;
    double floatValue = 0.0;

    Value() = default;
    explicit Value(ValueType t) : type(t) {}
    Value(int32_t v) : type(ValueType::Int), defined(true), intValue(v) {}
    // Numbers enter the system in single precision: a float is widened, so 0.8f holds 0.800000011920929.
    Value(float v) : type(ValueType::Float), defined(true), floatValue(static_cast<double>(v)) {}
    Value(double v) : type(ValueType::Float), defined(true), floatValue(v) {}
    Value(bool v) : type(ValueType::Bool), defined(true), boolValue(v) {}
    Value(std::string v) : type(ValueType::String), defined(true), stringValue(std::move(v)) {}
    Value(const char* v) : Value(std::string(v)) {}
    Value(Ref<Clip> v) : type(ValueType::Clip), defined(true), clipValue(std::move(v)) {}
    // Without this a raw clip pointer would convert to bool.
    Value(Clip* v) : Value(Ref<Clip>(v)) {}
};

// A named value; an empty name marks a positional parameter.
struct Parameter {
    Value value;
    std::string name;

    Parameter() = default;
    Parameter(Value v, std::string n) : value(std::move(v)), name(std::move(n)) {}
};

// An ordered list of parameters. Names need not be unique: lookup takes the first match.
class Parameters {
public:
    int32_t count() const { return static_cast<int32_t>(list.size()); }
    // Parameter i; std::out_of_range outside [0, count).
    Parameter at(int32_t i) const;
    Value valueAt(int32_t i) const;
    // The value of the first parameter whose name has the same length and matches ignoring ASCII case;
    // Value() when none does.
    Value find(const std::string& name) const;
    void add(Parameter p) { list.push_back(std::move(p)); }

private:
    std::vector<Parameter> list;
};

// A script function: its name and its declared parameters, whose values are the defaults.
struct Signature {
    Parameters parameters;
    std::string name;

    explicit Signature(std::string n) : name(std::move(n)) {}
};

}  // namespace Filtering
