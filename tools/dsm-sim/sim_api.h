// sim_api.h - the Web API routes and the test-control routes of the simulator.
#ifndef DSM_SIM_API_H
#define DSM_SIM_API_H

#include <httplib.h>

#include "sim_state.h"

namespace sim {

// Serves /webapi/... (SYNO.API.Info, SYNO.API.Auth, SYNO.FileStation.List,
// SYNO.FileStation.Download, SYNO.DownloadStation.Task) and /sim/... (session
// expiry, counters, tasks, fault switches).
void install_routes(httplib::Server &svr, SimState &st);

}  // namespace sim

#endif
