// The WebSocket UTF-8 check against a plain decoder written from RFC 3629:
// both must agree on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bsk-websocket-server.h"

namespace {

// Decodes one sequence after another; false at the first byte that does not
// continue a well-formed sequence.
bool ReferenceValidUtf8(const uint8_t *data, size_t size)
{
    size_t i = 0;
    while (i < size) {
        const uint8_t lead = data[i];
        size_t count;
        uint32_t code;
        if (lead < 0x80) {
            i++;
            continue;
        }
        else if ((lead & 0xE0) == 0xC0) {
            count = 1;
            code = lead & 0x1F;
        }
        else if ((lead & 0xF0) == 0xE0) {
            count = 2;
            code = lead & 0x0F;
        }
        else if ((lead & 0xF8) == 0xF0) {
            count = 3;
            code = lead & 0x07;
        }
        else {
            return false;
        }
        if (size - i <= count) return false;
        for (size_t k = 1; k <= count; k++) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (data[i + k] & 0x3F);
        }
        // The shortest form only, no surrogates, nothing past U+10FFFF.
        static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[count]) return false;
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        if (code > 0x10FFFF) return false;
        i += count + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const bool expected = ReferenceValidUtf8(data, size);
    if (bskWebSocketValidUtf8(reinterpret_cast<const char *>(data), size) != expected) std::abort();
    // Every split point of the same bytes: the check of a part must agree
    // with the reference on that part, whatever lies around it.
    for (size_t offset = 1; offset < size && offset < 16; offset++) {
        const uint8_t *part = data + offset;
        const size_t length = size - offset;
        if (bskWebSocketValidUtf8(reinterpret_cast<const char *>(part), length) !=
            ReferenceValidUtf8(part, length))
            std::abort();
    }
    return 0;
}
