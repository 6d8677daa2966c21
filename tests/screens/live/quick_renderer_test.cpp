// Which OpenGL renderers count as rasterizers on the processor, for which the program draws with Qt Quick's software
// renderer instead.

#include "app/quick_renderer.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

TEST(QuickRenderer, SoftwareRasterizersAreToldFromGraphicsCards) {
    const struct {
        const char* renderer;
        bool software;
    } rows[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa DRI swrast", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        // A graphics card's driver built with LLVM is no rasterizer on the processor.
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
        {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.renderer);
        EXPECT_EQ(isSoftwareRasterizer(QString::fromLatin1(row.renderer)), row.software);
    }
}

}  // namespace
}  // namespace vantorelle
