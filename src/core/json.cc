#include "src/core/json.h"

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

}  // namespace

extern "C" void ombrix_json_escape_n(ombrix_sbuf_t *b, const char *s, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    ombrix_sbuf_putc(b, '"');
    size_t run = 0;  // start of the pending run of unchanged bytes
    size_t i = 0;
    for (; i < n && s[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char code = kEscape.code[c];
        if (code == 0) {
            continue;
        }
        ombrix_sbuf_putn(b, s + run, i - run);
        run = i + 1;
        if (code == 'u') {
            char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            ombrix_sbuf_putn(b, esc, sizeof esc);
        } else {
            char esc[2] = {'\\', code};
            ombrix_sbuf_putn(b, esc, sizeof esc);
        }
    }
    ombrix_sbuf_putn(b, s + run, i - run);
    ombrix_sbuf_putc(b, '"');
}

extern "C" void ombrix_json_escape(ombrix_sbuf_t *b, const char *s)
{
    ombrix_json_escape_n(b, s, std::strlen(s));
}
