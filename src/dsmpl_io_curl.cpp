// dsmpl_io_curl.cpp - the place of a built-in HTTP client.
//
// The library opens no sockets and links no HTTP library: hosts supply their
// own transport (dsmpl_set_io or the handler table). So there is no built-in
// client, and selecting it reports RTPLG_E_NOTSUPPORTED.
#include "dsmpl_internal.h"

const quendrel_io *dsmpl_io_curl(void) { return nullptr; }
