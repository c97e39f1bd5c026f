/*
 * Draining a ring: every ready record is taken in order; trace records
 * become JSON lines, anything else is counted and skipped.
 */
#include "tools/collect.h"

#include <cinttypes>
#include <cstdio>

#include "src/core/atomics.h"
#include "src/core/binrec.h"

extern "C" long ombrix_collect_drain(ombrix_ring_t *ring, FILE *out, FILE *err, uint8_t *buf,
                                     ombrix_collect_stats_t *stats)
{
    ombrix_sbuf_t line{};
    long taken = 0;
    for (;;) {
        uint8_t type = 0;
        uint32_t len = 0;
        /* Only this reader moves read_pos. */
        const uint64_t pos = ombrix::atomics::load_relaxed(&ring->header->read_pos);
        int rc = ombrix_ring_read(ring, buf, OMBRIX_RING_MAX_PAYLOAD, &type, &len);
        if (rc == OMBRIX_RING_EMPTY) {
            break;
        }
        if (rc == OMBRIX_RING_CORRUPT) {
            ombrix_sbuf_free(&line);
            return OMBRIX_RING_CORRUPT;
        }
        if (rc == OMBRIX_RING_TOO_SMALL) {
            /* Longer than any writer may make it: drop it unread. */
            ombrix_ring_read(ring, nullptr, 0, nullptr, nullptr);
            stats->malformed++;
            std::fprintf(err, "ombrix-collect: skipped record at position %" PRIu64
                              ": length %" PRIu32 " above the limit\n", pos, len);
            taken++;
            continue;
        }
        taken++;
        if (type != OMBRIX_REC_TRACE) {
            stats->other_type++;
            continue;
        }
        line.len = 0;
        uint32_t where = 0;
        int st = ombrix_collect_render(buf, len, &line, &where);
        if (st != OMBRIX_TRACE_OK) {
            stats->malformed++;
            std::fprintf(err, "ombrix-collect: skipped trace record at position %" PRIu64
                              " (%" PRIu32 " bytes): %s at byte %" PRIu32 "\n",
                         pos, len, ombrix_trace_strerror(st), where);
            continue;
        }
        if (std::fwrite(line.data, 1, line.len, out) != line.len) {
            ombrix_sbuf_free(&line);
            return OMBRIX_COLLECT_E_OUTPUT;
        }
        stats->printed++;
    }
    ombrix_sbuf_free(&line);
    if (std::fflush(out) != 0) {
        return OMBRIX_COLLECT_E_OUTPUT;
    }
    return taken;
}

extern "C" uint64_t ombrix_collect_unread(const ombrix_ring_t *ring)
{
    const uint64_t cap = ring->capacity;
    uint64_t r = ombrix::atomics::load_relaxed(&ring->header->read_pos);
    /* Pairs with the writers' compare_swap of write_pos. */
    const uint64_t w = ombrix::atomics::load_acquire(&ring->header->write_pos);
    if (r > w || w - r > cap) {
        return 0;
    }
    uint64_t n = 0;
    while (r < w) {
        const uint64_t off = r % cap;
        const uint64_t rest = cap - off;
        if (rest < OMBRIX_RING_REC_HEADER) {
            r += rest;
            continue;
        }
        const uint8_t *slot = ring->data + off;
        /* Pairs with the release store of the length in
         * ombrix_publish_header. */
        const uint32_t len = ombrix::atomics::load_acquire(reinterpret_cast<const uint32_t *>(slot));
        const uint8_t type = ombrix::atomics::load_acquire(slot + 4);
        const uint64_t size = (len + uint64_t{OMBRIX_RING_SLOT_ALIGN} - 1) & ~uint64_t{OMBRIX_RING_SLOT_ALIGN - 1};
        if (len < OMBRIX_RING_REC_HEADER || size > rest) {
            return n + 1;
        }
        if (type != OMBRIX_REC_PAD) {
            n++;
        }
        r += size;
    }
    return n;
}
