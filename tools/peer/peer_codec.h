// peer_codec.h -- the protocol library under the reference peer's old name
//
// The codec grew into gvproto (server/protocol); this header keeps the
// peer, the module's tests and the fuzz targets compiling as they were
// written: it includes every part of the library and lets gvpeer:: name
// gvproto::. New code includes the gvproto/ headers it needs and says
// gvproto:: itself.
#pragma once

#include "gvproto/client_payloads.h"
#include "gvproto/frames.h"
#include "gvproto/masters.h"
#include "gvproto/modules.h"
#include "gvproto/rules.h"
#include "gvproto/server_payloads.h"
#include "gvproto/uploads.h"

namespace gvpeer = gvproto;
