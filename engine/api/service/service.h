// The service interface moved to engine/api/core (the client, the clock and the request layers
// below the services need it); this path stays for the code that includes it here.
#pragma once

#include "engine/api/core/service.h"
