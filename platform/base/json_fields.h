#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

// The text as a JSON object; nothing when it does not parse or is another kind of value.
inline std::optional<nlohmann::json> jsonObject(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

// A member that is a string; nothing when absent or of another type.
inline std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace vantorelle
