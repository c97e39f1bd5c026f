#include "src/core/shape.h"

namespace {

/* The one folding rule behind both the N+1 hash and the shape text: digits
 * and single-quoted parts are literals, every other byte is part of the
 * shape. Calls byte(c) for each shape byte (stopping when it returns false)
 * and literal(quoted) once per run of digits or quoted part. A null `end`
 * means the text ends at its NUL only. */
template <typename Byte, typename Literal>
void shape_walk(const unsigned char *p, const unsigned char *end, Byte byte, Literal literal)
{
    bool in_digits = false;
    auto more = [&] { return (end == nullptr || p < end) && *p != '\0'; };
    while (more()) {
        unsigned char c = *p;
        if (c >= '0' && c <= '9') {
            if (!in_digits) {
                literal(false);
                in_digits = true;
            }
            p++;
            continue;
        }
        in_digits = false;
        if (c == '\'') {
            literal(true);
            p++;
            while (more() && *p != '\'') {
                p++;
            }
            if (!more()) {
                return;
            }
            p++;
            continue;
        }
        if (!byte(c)) {
            return;
        }
        p++;
    }
}

struct text_out {
    char *buf;
    size_t size;
    size_t len = 0;
    void put(char c)
    {
        if (buf != nullptr && len + 1 < size) {
            buf[len] = c;
        }
        len++;
    }
    void finish(size_t *out_len)
    {
        if (buf != nullptr && size > 0) {
            buf[len < size ? len : size - 1] = '\0';
        }
        if (out_len != nullptr) {
            *out_len = len;
        }
    }
};

} // namespace

extern "C" uint32_t ombrix_sql_shape_hash(const char *sql)
{
    uint32_t h = 5381;
    unsigned counted = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(sql);
    shape_walk(
        p, nullptr,
        [&](unsigned char c) {
            h = h * 33u + c;
            return ++counted < OMBRIX_SHAPE_MAX_BYTES;
        },
        [](bool) {});
    return h;
}

extern "C" void ombrix_sql_shape_text(const char *sql, size_t len, char *key, size_t key_size, size_t *key_len,
                                      char *shown, size_t shown_size, size_t *shown_len)
{
    text_out k{key, key_size};
    text_out s{shown, shown_size};
    static const unsigned char empty = 0;
    const unsigned char *p = sql != nullptr ? reinterpret_cast<const unsigned char *>(sql) : &empty;
    shape_walk(
        p, sql != nullptr ? p + len : p,
        [&](unsigned char c) {
            k.put(static_cast<char>(c));
            s.put(static_cast<char>(c));
            return true;
        },
        [&](bool quoted) {
            if (quoted) {
                s.put('\'');
                s.put('?');
                s.put('\'');
            } else {
                s.put('?');
            }
        });
    k.finish(key_len);
    s.finish(shown_len);
}

extern "C" uint8_t ombrix_detect_n_plus_one(const ombrix_request_t *req)
{
    if (req->query_count < 6) {
        return 0;
    }
    uint16_t buckets[OMBRIX_SHAPE_BUCKETS] = {};
    unsigned stored = ombrix_queries_stored(req);
    for (unsigned i = 0; i < stored; i++) {
        uint32_t h = ombrix_sql_shape_hash(ombrix_query_at(req, i)->sql);
        if (++buckets[h % OMBRIX_SHAPE_BUCKETS] > 5) {
            return 1;
        }
    }
    return 0;
}
