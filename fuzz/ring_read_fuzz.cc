/* libFuzzer target: the ring reader on a data area and positions chosen by
 * the input, as a hostile or corrupt ring file would present them. The
 * reader must stay inside the data area, keep read_pos at most write_pos,
 * and end (no endless loop) for every input. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/core/binrec.h"
#include "src/core/ring.h"
#include "tools/collect/collect.h"

namespace {

constexpr uint64_t kCapacity = 4096;
constexpr uint64_t kTotal = kCapacity + OMBRIX_RING_HEADER_SIZE;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 16) {
        return 0;
    }
    void *mem = std::aligned_alloc(64, kTotal);
    ombrix_ring_t *ring = ombrix_ring_wrap(mem, kTotal, 1);
    uint64_t r, w;
    std::memcpy(&r, data, 8);
    std::memcpy(&w, data + 8, 8);
    /* Positions near each other, in any lap. */
    r %= 1ull << 40;
    w = r + w % (kCapacity + 64);
    ring->header->read_pos = r;
    ring->header->write_pos = w;
    size_t n = size - 16 < kCapacity ? size - 16 : kCapacity;
    std::memcpy(ring->data, data + 16, n);
    ombrix_ring_set_stall_timeout(ring, 1); /* exercise the skip paths too */

    static uint8_t buf[OMBRIX_RING_MAX_PAYLOAD];
    int empty_in_a_row = 0;
    for (int i = 0; i < 4096 && empty_in_a_row < 3; i++) {
        uint8_t type = 0;
        uint32_t len = 0;
        int rc = ombrix_ring_read(ring, buf, sizeof buf, &type, &len);
        empty_in_a_row = rc == OMBRIX_RING_EMPTY ? empty_in_a_row + 1 : 0;
        if (rc == OMBRIX_RING_OK) {
            if (len > kCapacity) {
                std::abort();
            }
            if (const unsigned version = ombrix_trace_format_of_type(type); version != 0) {
                ombrix_sbuf_t out{};
                ombrix_collect_render(version, buf, len, &out, nullptr);
                ombrix_sbuf_free(&out);
            }
        } else if (rc != OMBRIX_RING_EMPTY && rc != OMBRIX_RING_CORRUPT) {
            std::abort();
        }
        if (rc == OMBRIX_RING_CORRUPT) {
            break;
        }
        if (ring->header->read_pos > ring->header->write_pos && rc != OMBRIX_RING_CORRUPT) {
            std::abort();
        }
    }
    ombrix_ring_close(ring);
    std::free(mem);
    return 0;
}
