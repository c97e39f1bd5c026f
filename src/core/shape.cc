#include "src/core/shape.h"

extern "C" uint32_t ombrix_sql_shape_hash(const char *sql)
{
    uint32_t h = 5381;
    unsigned counted = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(sql);
    while (*p != '\0') {
        unsigned char c = *p;
        if (c >= '0' && c <= '9') {
            p++;
            continue;
        }
        if (c == '\'') {
            p++;
            while (*p != '\0' && *p != '\'') {
                p++;
            }
            if (*p == '\0') {
                break;
            }
            p++;
            continue;
        }
        h = h * 33u + c;
        if (++counted == OMBRIX_SHAPE_MAX_BYTES) {
            break;
        }
        p++;
    }
    return h;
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
