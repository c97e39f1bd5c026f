#include "src/core/fingerprint.h"

#include <cstring>

namespace {

struct Name {
    const char *p;
    size_t len;
};

// True when `a` sorts after `b`: byte order over the shorter length, and a
// prefix before its extensions.
bool after(const Name &a, const Name &b)
{
    size_t n = a.len < b.len ? a.len : b.len;
    int cmp = n != 0 ? std::memcmp(a.p, b.p, n) : 0;
    return cmp > 0 || (cmp == 0 && a.len > b.len);
}

size_t copy_cut(char *out, size_t out_size, const char *s, size_t len)
{
    size_t n = len < out_size - 1 ? len : out_size - 1;
    std::memcpy(out, s, n);
    out[n] = '\0';
    return n;
}

} // namespace

extern "C" void ombrix_fingerprint_uri(const char *uri, char *out, size_t out_size)
{
    size_t uri_len = std::strlen(uri);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a search, nothing is copied
    const char *q = static_cast<const char *>(std::memchr(uri, '?', uri_len));
    if (q == nullptr || q == uri + uri_len - 1) {
        copy_cut(out, out_size, uri, uri_len);
        return;
    }

    // Limits relative to the output size: with 1024 bytes the path keeps at
    // most 1022 bytes, names are appended while the position is at most
    // 1019, and nothing may pass byte 1023.
    const size_t last = out_size - 1;
    size_t path_len = static_cast<size_t>(q - uri);
    if (path_len > out_size - 2) {
        path_len = out_size - 2;
    }
    std::memcpy(out, uri, path_len);
    size_t pos = path_len;
    out[pos++] = '?';

    Name names[OMBRIX_FP_MAX_PARAMS];
    size_t count = 0;
    const char *end = uri + uri_len;
    const char *seg = q + 1;
    while (count < OMBRIX_FP_MAX_PARAMS) {
        const char *amp = static_cast<const char *>(std::memchr(seg, '&', static_cast<size_t>(end - seg)));
        const char *stop = amp != nullptr ? amp : end;
        const char *eq = static_cast<const char *>(std::memchr(seg, '=', static_cast<size_t>(stop - seg)));
        const char *name_end = eq != nullptr ? eq : stop;
        names[count++] = Name{seg, static_cast<size_t>(name_end - seg)};
        if (amp == nullptr || amp == end - 1) {
            break;
        }
        seg = amp + 1;
    }

    // Stable insertion sort.
    for (size_t i = 1; i < count; i++) {
        Name cur = names[i];
        size_t j = i;
        while (j > 0 && after(names[j - 1], cur)) {
            names[j] = names[j - 1];
            j--;
        }
        names[j] = cur;
    }

    if (pos + 4 <= last) {
        for (size_t i = 0; i < count; i++) {
            if (i > 0) {
                out[pos++] = '&';
            }
            if (pos + names[i].len + 2 > last) {
                break;
            }
            std::memcpy(out + pos, names[i].p, names[i].len);
            pos += names[i].len;
            out[pos++] = '=';
            out[pos++] = '*';
            if (pos + 4 > last) {
                break;
            }
        }
    }
    out[pos] = '\0';
}
