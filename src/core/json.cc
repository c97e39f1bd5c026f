#include "src/core/json.h"

#include <cstdint>
#include <cstring>

namespace {

// 0 = copy unchanged; otherwise the letter of a short escape, or 'u'.
struct EscapeTable {
    char code[256];
    constexpr EscapeTable() : code{}
    {
        for (int c = 0; c < 0x20; c++) {
            code[c] = 'u';
        }
        code[0x09] = 't';
        code[0x0A] = 'n';
        code[0x0D] = 'r';
        code[0x22] = '"';
        code[0x5C] = '\\';
    }
};

constexpr EscapeTable kEscape;

/* Nonzero when one of the 8 bytes of `w` needs escaping (below 0x20, NUL
 * included, a quote or a backslash). Exact as a yes/no answer: a borrow can
 * only mark bytes above a byte that needs escaping, never a clean word. */
inline uint64_t needs_escape(uint64_t w)
{
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    const uint64_t quote = w ^ (ones * '"');
    const uint64_t slash = w ^ (ones * '\\');
    return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & highs;
}

inline uint64_t load8(const char *p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

/* Appends n bytes known to need no escaping. */
inline void put_run(ombrix_sbuf_t *b, const char *s, size_t n)
{
    if (ombrix_sbuf_fits(b, n)) {
        std::memcpy(b->data + b->len, s, n);
        b->len += n;
    } else {
        ombrix_sbuf_putn(b, s, n);
    }
}

}  // namespace

extern "C" void ombrix_json_escape_n(ombrix_sbuf_t *b, const char *s, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    ombrix_sbuf_putc(b, '"');
    size_t run = 0;  // start of the pending run of unchanged bytes
    size_t i = 0;
    for (;;) {
        // Whole clean words, two at a time, then byte by byte to the byte
        // that stopped the scan (within the next 16) or to the end.
        while (n - i >= 16 && (needs_escape(load8(s + i)) | needs_escape(load8(s + i + 8))) == 0) {
            i += 16;
        }
        while (i < n && kEscape.code[static_cast<unsigned char>(s[i])] == 0) {
            i++;
        }
        if (i == n || s[i] == '\0') {
            break;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        char code = kEscape.code[c];
        put_run(b, s + run, i - run);
        run = ++i;
        if (code == 'u') {
            char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            put_run(b, esc, sizeof esc);
        } else {
            char esc[2] = {'\\', code};
            put_run(b, esc, sizeof esc);
        }
    }
    put_run(b, s + run, i - run);
    ombrix_sbuf_putc(b, '"');
}

extern "C" void ombrix_json_escape(ombrix_sbuf_t *b, const char *s)
{
    ombrix_json_escape_n(b, s, std::strlen(s));
}
