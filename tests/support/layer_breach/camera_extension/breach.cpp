#include "platform/camera/camera_bus_server.h"
#include "platform/camera/extension_activator.h"
