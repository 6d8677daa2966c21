#include "platform/base/c_handle.h"
#include "platform/identity/pkce.h"
