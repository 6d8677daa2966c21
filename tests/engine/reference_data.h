#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// Compares synthesized samples with a reference file's "samples" (every "step"-th sample), "sum" and
// "sum_of_squares", as the vocoder and FreeVC reference scripts write them.
inline void expectSamplesMatchReference(const std::vector<float>& out, const nlohmann::json& ref) {
    const int64_t step = ref["step"];
    const auto& expected = ref["samples"];
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(out[i * step], expected[i].get<double>(), 2e-4) << "sample " << i * step;
    double sum = 0, squares = 0;
    for (float v : out) sum += v, squares += double(v) * v;
    EXPECT_NEAR(sum, ref["sum"].get<double>(), 1e-2);
    EXPECT_NEAR(squares, ref["sum_of_squares"].get<double>(), 1e-2);
}

}  // namespace vantorelle::testing
