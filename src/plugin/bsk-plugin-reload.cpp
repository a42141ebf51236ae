// Configuration loading. (stub: replaced by the configuration work)
#include "brellind.h"
#include "bsk-plugin.h"

void bskPlugin::Reload() { bd_dprintf("%s: Loading configuration: %s\n", tag.c_str(), config_path.c_str()); }
