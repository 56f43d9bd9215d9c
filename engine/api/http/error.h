// The record moved to engine/api/core (the service interface below the client needs it); this
// path stays for the code that includes it here.
#pragma once

#include "engine/api/core/error.h"
