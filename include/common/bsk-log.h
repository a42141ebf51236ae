// Log lines that stay one line each, whatever they show.
//
// Names, paths, URLs and every other string of a configuration file reach log
// lines as they were written, and a file may hold a line end, a carriage
// return or an escape sequence in any of them: written raw, one would forge a
// line of its own ("... configuration loaded: FAKE: 99 channels") or rewrite
// an operator's terminal. Every line the plugin and bsk-run write goes through
// these, which escape each control character as C writes it ("\n", "\r",
// "\t", "\x1b"), the line end that closes the line excepted.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "brellind.h"

// `text` with every control character escaped: C0, DEL, and C1 in its UTF-8
// form (which some terminals obey too). With `keep_line_end`, a "\n" that
// ends the text stays as it is.
inline std::string bskLogSafe(const std::string &text, bool keep_line_end = false)
{
    static const char HEX[] = "0123456789abcdef";
    const size_t end =
        keep_line_end && ! text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    std::string safe;
    safe.reserve(text.size());
    for (size_t i = 0; i < end; i++) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xc2 && i + 1 < end &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (byte >= 0x20 && byte != 0x7f && ! c1) {
            safe += text[i];
            continue;
        }
        switch (byte) {
        case '\n': safe += "\\n"; continue;
        case '\r': safe += "\\r"; continue;
        case '\t': safe += "\\t"; continue;
        default: break;
        }
        for (size_t j = 0; j < (c1 ? 2u : 1u); j++) {
            const auto escaped = static_cast<unsigned char>(text[i + j]);
            safe += "\\x";
            safe += HEX[escaped >> 4];
            safe += HEX[escaped & 0xf];
        }
        if (c1) i++;
    }
    return safe + text.substr(end);
}

// True when bskLogSafe would change `text`.
inline bool bskLogUnsafe(const std::string &text) { return bskLogSafe(text) != text; }

// The printf-style text of `format` and `args`.
inline std::string bskLogFormatV(const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// bd_printf, bd_dprintf and fprintf with the formatted line made safe; its
// closing line end is kept.
inline void bsk_printf(const char *format, ...) BD_PRINTF_FORMAT(1, 2);
inline void bsk_dprintf(const char *format, ...) BD_PRINTF_FORMAT(1, 2);
inline void bsk_fprintf(FILE *out, const char *format, ...) BD_PRINTF_FORMAT(2, 3);

inline void bsk_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string line = bskLogSafe(bskLogFormatV(format, args), true);
    va_end(args);
    bd_printf("%s", line.c_str());
}

inline void bsk_dprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string line = bskLogSafe(bskLogFormatV(format, args), true);
    va_end(args);
    bd_dprintf("%s", line.c_str());
}

inline void bsk_fprintf(FILE *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string line = bskLogSafe(bskLogFormatV(format, args), true);
    va_end(args);
    std::fputs(line.c_str(), out);
}
