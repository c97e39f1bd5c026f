#include "tools/lib/utf8.h"

#include "src/core/text_cut.h"

namespace ombrix::tools {

size_t utf8_invalid_at(const char *s, size_t n)
{
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n;) {
        const size_t k = ombrix_utf8_seq_len(u + i, n - i);
        if (k == 0) {
            return i;
        }
        i += k;
    }
    return n;
}

void utf8_repair(char *s, size_t n)
{
    auto *u = reinterpret_cast<unsigned char *>(s);
    for (size_t i = 0; i < n;) {
        const size_t k = ombrix_utf8_seq_len(u + i, n - i);
        if (k == 0) {
            u[i++] = '?';
        } else {
            i += k;
        }
    }
}

void utf8_append_repaired(std::string *out, const char *s, size_t n, std::string_view replacement)
{
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n;) {
        const size_t k = ombrix_utf8_seq_len(u + i, n - i);
        if (k == 0) {
            out->append(replacement);
            i++;
        } else {
            out->append(s + i, k);
            i += k;
        }
    }
}

} // namespace ombrix::tools
