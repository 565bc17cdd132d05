// Carries the precompiled header that the test programs reuse.
#include "support/test_pch.h"
