/* Writes ring files for the collector's command-line tests:
 *   ring_fixture KIND PATH
 * KIND: empty, good, append (three more records into an existing ring),
 * append-stuck (a reservation that is never written, into an existing ring),
 * mixed, dead-writer, bad-positions, bad-size, bad-magic, garbage-header,
 * big-full (a 1 MiB ring filled with records numbered from 1; prints how
 * many) */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "src/core/binrec.h"
#include "src/core/ring.h"
#include "tests/core/trace_fixture.h"

namespace {

std::vector<uint8_t> trace_record(unsigned n)
{
    tracetest::full_request fr(3, 2);
    fr.req->request_id = n;
    std::vector<uint8_t> buf(OMBRIX_TRACE_HEAP_BUF);
    buf.resize(ombrix_serialize_request(fr.req.get(), buf.data(), static_cast<uint32_t>(buf.size())));
    return buf;
}

int patch(const char *path, off_t off, uint64_t value, size_t width)
{
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        return 1;
    }
    ssize_t n = pwrite(fd, &value, width, off);
    close(fd);
    return n == static_cast<ssize_t>(width) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ring_fixture KIND PATH\n");
        return 2;
    }
    const std::string kind = argv[1];
    const char *path = argv[2];
    if (kind != "append" && kind != "append-stuck") {
        unlink(path);
    }
    ombrix_binrec_set_php_version("8.3.33");
    ombrix_ring_t *ring = ombrix_ring_attach(path, kind == "big-full" ? 1048576 + 192 : 65728, 0600);
    if (ring == nullptr) {
        std::perror("attach");
        return 1;
    }
    int rc = 0;
    if (kind == "empty") {
        /* nothing */
    } else if (kind == "good" || kind == "append") {
        for (unsigned i = 1; i <= 3; i++) {
            auto rec = trace_record(i);
            rc |= ombrix_ring_write(ring, rec.data(), static_cast<uint32_t>(rec.size()), OMBRIX_TRACE_REC_TYPE);
        }
    } else if (kind == "append-stuck") {
        ring->header->write_pos += 48;
    } else if (kind == "mixed") {
        /* valid, truncated, other type, limit broken, valid */
        auto rec = trace_record(1);
        rc |= ombrix_ring_write(ring, rec.data(), static_cast<uint32_t>(rec.size()), OMBRIX_TRACE_REC_TYPE);
        rc |= ombrix_ring_write(ring, rec.data(), static_cast<uint32_t>(rec.size() - 7), OMBRIX_TRACE_REC_TYPE);
        rc |= ombrix_ring_write(ring, "other", 5, 0x11);
        auto bad = trace_record(9);
        bad[105] = 0xFF;
        bad[106] = 0xFF; /* host length 65535 */
        rc |= ombrix_ring_write(ring, bad.data(), static_cast<uint32_t>(bad.size()), OMBRIX_TRACE_REC_TYPE);
        auto last = trace_record(2);
        rc |= ombrix_ring_write(ring, last.data(), static_cast<uint32_t>(last.size()), OMBRIX_TRACE_REC_TYPE);
    } else if (kind == "garbage-header") {
        /* A header no writer makes, then a valid record. */
        uint32_t bogus = 0x7FFFFFF0;
        std::memcpy(ring->data, &bogus, 4);
        ring->header->write_pos = 16;
        auto rec = trace_record(5);
        rc |= ombrix_ring_write(ring, rec.data(), static_cast<uint32_t>(rec.size()), OMBRIX_TRACE_REC_TYPE);
    } else if (kind == "dead-writer") {
        /* A writer reserved 48 bytes and died; a later record is complete. */
        ring->header->write_pos = 48;
        auto rec = trace_record(6);
        rc |= ombrix_ring_write(ring, rec.data(), static_cast<uint32_t>(rec.size()), OMBRIX_TRACE_REC_TYPE);
    } else if (kind == "big-full") {
        unsigned n = 0;
        for (;;) {
            auto rec = trace_record(n + 1);
            if (ombrix_ring_write(ring, rec.data(), static_cast<uint32_t>(rec.size()), OMBRIX_TRACE_REC_TYPE) != 0) {
                break;
            }
            n++;
        }
        std::printf("%u\n", n);
    } else if (kind == "bad-positions") {
        ring->header->read_pos = 4096;
        ring->header->write_pos = 64;
    } else if (kind == "bad-size") {
        ombrix_ring_close(ring);
        return patch(path, 8, 1ull << 40, 8);
    } else if (kind == "bad-magic") {
        ombrix_ring_close(ring);
        return patch(path, 0, 0x11111111, 4);
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        rc = 2;
    }
    ombrix_ring_close(ring);
    return rc == 0 ? 0 : 1;
}
