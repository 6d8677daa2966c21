#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vantorelle {

// A free-form JSON value from a manifest's "meta". JSON numbers, integral or not, are doubles.
class AnyCodableValue {
public:
    using Array = std::vector<AnyCodableValue>;
    using Object = std::map<std::string, AnyCodableValue>;
    struct Null {
        friend bool operator==(Null, Null) { return true; }
    };
    // The alternatives in the order the cases are declared: double, string, bool, array, object, null.
    using Storage = std::variant<double, std::string, bool, Array, Object, Null>;

    AnyCodableValue() : value_(Null{}) {}
    AnyCodableValue(double v) : value_(v) {}
    AnyCodableValue(std::string v) : value_(std::move(v)) {}
    AnyCodableValue(const char* v) : value_(std::string(v)) {}
    AnyCodableValue(bool v) : value_(v) {}
    AnyCodableValue(Array v) : value_(std::move(v)) {}
    AnyCodableValue(Object v) : value_(std::move(v)) {}
    AnyCodableValue(Null v) : value_(v) {}

    const Storage& storage() const { return value_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    // Null when the value holds another case.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }

    friend bool operator==(const AnyCodableValue&, const AnyCodableValue&) = default;

private:
    Storage value_;
};

}  // namespace vantorelle
