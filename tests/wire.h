// The block framing as the scripted device speaks it: the kit's reference encoders
// (testkit/wire.h), under the e2e names.
#pragma once

#include "device_harness.h"
#include "testkit/wire.h"
