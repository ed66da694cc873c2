// The fake platform for in-process tests; link `fakeplatform`. See
// testing/fake_platform/fake_platform.h.
#pragma once

#include "testing/fake_platform/fake_platform.h"
