#include "app/quick_renderer.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <array>
#include <cstdlib>

namespace vantorelle {

namespace {

// The OpenGL renderer's name, asked of a throw-away context; empty when there is no usable OpenGL.
QString openGLRenderer() {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface)) return {};
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const QString renderer = name ? QString::fromLatin1(name) : QString();
    context.doneCurrent();
    return renderer;
}

}  // namespace

bool isSoftwareRasterizer(const QString& renderer) {
    // Mesa's llvmpipe and softpipe (and the old swrast, "Software Rasterizer"), OpenSWR.
    constexpr std::array kNames = {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swr"};
    for (const char* name : kNames)
        if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
    return false;
}

bool chooseQuickRenderer() {
    for (const char* asked : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"})
        if (const char* value = std::getenv(asked); value && *value) return false;
    const QString renderer = openGLRenderer();
    if (!renderer.isEmpty() && !isSoftwareRasterizer(renderer)) return false;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return true;
}

}  // namespace vantorelle
