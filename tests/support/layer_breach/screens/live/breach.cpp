#include "screens/live/live_view.h"
#include "screens/voices/voices_view.h"
