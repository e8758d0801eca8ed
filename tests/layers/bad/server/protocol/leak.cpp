#include "gvproto/frames.h"
#include "payload_text.h"
#include "base/shared.h"
