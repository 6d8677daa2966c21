#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace vantorelle::testing {

// Values computed independently with numpy by data/make_reference.py (run it again after changing the weights
// either side writes). Each summarised row is 16 values at "indices", then the row sum and sum of squares.
inline const nlohmann::json& referenceData() {
    static const nlohmann::json data = [] {
        std::ifstream in(std::string(VANTORELLE_TEST_DATA_DIR) + "/reference.json");
        return nlohmann::json::parse(in);
    }();
    return data;
}

}  // namespace vantorelle::testing
