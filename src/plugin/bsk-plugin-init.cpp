// The plugin library's one exported symbol.
#include "brellind.h"
#include "bsk-fixed-texts.h"
#include "bsk-log.h"
#include "bsk-plugin.h"

extern "C" __attribute__((visibility("default"))) bdPlugin *bdPluginInit(const std::string &tag,
    const std::map<std::string, std::string> &params)
{
    // A throwing constructor frees the memory itself; the exception goes on
    // to the host.
    bskPlugin *plugin = new bskPlugin(tag, params);

    const unsigned type = plugin->GetType();
    if (type == 1 || type == 2) return plugin;

    bsk_printf(BSK_FMT_INVALID_PLUGIN_TYPE, tag.c_str(), type);
    delete plugin;
    return nullptr;
}
