#include "tests/screens/practice/practice_screen_support.h"
