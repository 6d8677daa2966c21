#include "engine/tensor.h"
#include "platform/base/atomic_file.h"
