#include <cstdint>
#include <cstring>

#include "bsk-websocket-server.h"

bool bskWebSocketValidUtf8(const char *data, size_t length)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *end = p + length;

    while (p < end) {
        // Payloads are mostly ASCII: skip it a word at a time.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof(word));
            if ((word & 0x8080808080808080ULL) != 0) break;
            p += 8;
        }
        if (p == end) break;

        unsigned lead = *p;
        if (lead < 0x80) {
            p++;
            continue;
        }

        // The allowed range of the second byte is what rules out overlong
        // forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
        size_t follow;
        unsigned low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
        }
        else if (lead == 0xE0) {
            follow = 2;
            low = 0xA0;
        }
        else if (lead == 0xED) {
            follow = 2;
            high = 0x9F;
        }
        else if (lead >= 0xE1 && lead <= 0xEF) {
            follow = 2;
        }
        else if (lead == 0xF0) {
            follow = 3;
            low = 0x90;
        }
        else if (lead >= 0xF1 && lead <= 0xF3) {
            follow = 3;
        }
        else if (lead == 0xF4) {
            follow = 3;
            high = 0x8F;
        }
        else {
            return false;
        }

        if (static_cast<size_t>(end - p) <= follow) return false;
        if (p[1] < low || p[1] > high) return false;
        for (size_t i = 2; i <= follow; i++)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += follow + 1;
    }
    return true;
}
