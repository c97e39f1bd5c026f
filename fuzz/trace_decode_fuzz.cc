/* libFuzzer target: the trace record decoder and the collector's JSON
 * rendering on arbitrary bytes. The first byte is the ring record's type
 * (which says the layout revision), the rest the record. Any input must
 * give a status, never a read outside the input or a crash; a successful
 * render ends in a line feed; a type naming no known revision is refused
 * before anything is read. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/core/binrec.h"
#include "tools/collect/collect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size - 1 > OMBRIX_RING_MAX_PAYLOAD) {
        return 0;
    }
    const unsigned version = ombrix_trace_format_of_type(data[0]);
    data++;
    size--;
    /* An exact-size copy, so the sanitizer sees any overrun. */
    auto *copy = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
    std::memcpy(copy, data, size);
    const uint32_t len = static_cast<uint32_t>(size);
    uint32_t where = 0;
    int rc = ombrix_trace_decode(copy, len, version, nullptr, nullptr, &where);
    if (where > len) {
        std::abort();
    }
    if ((version < 1 || version > OMBRIX_TRACE_FORMAT_VERSION) && (rc != OMBRIX_TRACE_E_VERSION || where != 0)) {
        std::abort();
    }
    ombrix_sbuf_t out{};
    int rendered = ombrix_collect_render(version, copy, len, &out, nullptr);
    if ((rc == OMBRIX_TRACE_OK) != (rendered == OMBRIX_TRACE_OK)) {
        std::abort(); /* decoder and renderer must agree */
    }
    if (rendered == OMBRIX_TRACE_OK && (out.len == 0 || out.data[out.len - 1] != '\n')) {
        std::abort();
    }
    ombrix_sbuf_free(&out);
    std::free(copy);
    return 0;
}
