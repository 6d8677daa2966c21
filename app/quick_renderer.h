#pragma once

// Which renderer draws the program's windows. Without a graphics card the OpenGL that Qt Quick would pick is a
// software rasterizer (Mesa's llvmpipe or softpipe): it draws the whole window again for every frame of an
// animation, and the Live screen, which pulses without end while converting, then keeps a whole core busy. Qt
// Quick's own software renderer draws only what changed, at a few per cent of one core. A renderer asked for
// through the environment (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is left as it is.
//
//     QApplication app(argc, argv);
//     chooseQuickRenderer();           // before the first window
//     VantorelleApp shell;

#include <QString>

namespace vantorelle {

// Whether an OpenGL renderer name (GL_RENDERER) is a rasterizer on the processor.
bool isSoftwareRasterizer(const QString& renderer);

// Picks Qt Quick's software renderer when OpenGL is missing or is a software rasterizer; returns whether it did.
bool chooseQuickRenderer();

}  // namespace vantorelle
