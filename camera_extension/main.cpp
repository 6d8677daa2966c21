/*
 * Passes the command line to extensionMain, whose result becomes the process's exit status.
 */
#include "camera_extension/extension_main.h"

int main(int argc, char** argv) {
    return vantorelle::camera::extensionMain(argc, argv);
}
