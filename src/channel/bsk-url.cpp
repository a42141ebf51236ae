// (stub: replaced by the configuration work)
#include "bsk-url.h"

ParseURL ParseURL::parseURL(const std::string &) { ParseURL url; url.status = STATUS_NO_COLON; return url; }
