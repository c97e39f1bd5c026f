/*
 * Stored statements and HTTP calls in the trace line and the binary record
 * (not a test): builds one request record holding COUNT statements of about
 * BYTES bytes (the texts of bench/scripts/page.php) and HTTP calls with URLs
 * of about BYTES bytes, then writes its trace line (ombrix_jsonl_build) and
 * encodes its ring record (ombrix_serialize_request) once each, in
 * bench_line and bench_record. Run under callgrind, the inclusive counts of
 * those two for COUNT and for 0 entries give the cost of one entry.
 *
 *   stored_bench COUNT BYTES [sql|http]
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/core/binrec.h"
#include "src/core/jsonl.h"
#include "src/core/record.h"
#include "tests/core/trace_fixture.h"

namespace {

__attribute__((noinline)) int bench_line(ombrix_sbuf_t *b, const ombrix_request_t *req)
{
    return ombrix_jsonl_build(b, req, 1700000000, "8.2.7");
}

__attribute__((noinline)) uint32_t bench_record(const ombrix_request_t *req, uint8_t *buf, uint32_t size)
{
    return ombrix_serialize_request(req, buf, size);
}

/* "SELECT i AS n, 'www…' AS p" of about `bytes` bytes, as page.php builds. */
std::string statement(unsigned i, unsigned bytes)
{
    std::string s = "SELECT " + std::to_string(i) + " AS n";
    if (bytes > s.size() + 10) {
        s += ", '" + std::string(bytes - s.size() - 10, 'w') + "' AS p";
    }
    return s;
}

std::string url(unsigned i, unsigned bytes)
{
    std::string s = "https://api.example/v1/items/" + std::to_string(i) + "?q=";
    if (bytes > s.size()) {
        s += std::string(bytes - s.size(), 'k');
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned count = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 51;
    const unsigned bytes = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 200;
    const bool http = argc > 3 && std::strcmp(argv[3], "http") == 0;
    const unsigned nq = http ? 0 : (count < OMBRIX_MAX_QUERIES ? count : OMBRIX_MAX_QUERIES);
    const unsigned nh = http ? (count < OMBRIX_MAX_HTTP_CALLS ? count : OMBRIX_MAX_HTTP_CALLS) : 0;
    tracetest::full_request fr(nq, nh);
    ombrix_request_t &r = *fr.req;
    r.trace_level = OMBRIX_LEVEL_FULL; // every stored entry goes out
    r.profiled = 0;
    for (unsigned i = 0; i < nq; i++) {
        ombrix_query_t &q = fr.queries[i];
        std::snprintf(q.sql, sizeof q.sql, "%s", statement(i, bytes).c_str());
        q.duration_ns = 41000 + 1237 * i;
        q.offset_ns = 2000000 + 91331 * i;
        q.bt_count = 0;
    }
    for (unsigned i = 0; i < nh; i++) {
        ombrix_http_call_t &c = fr.http[i];
        std::snprintf(c.url, sizeof c.url, "%s", url(i, bytes).c_str());
        c.bt_count = 0;
    }
    ombrix_sbuf_t b = {};
    ombrix_sbuf_reserve(&b, 1 << 20); // growth is not what is measured
    const int rc = bench_line(&b, &r);
    std::vector<uint8_t> buf(1 << 20);
    const uint32_t n = bench_record(&r, buf.data(), static_cast<uint32_t>(buf.size()));
    std::printf("%u %s of %u bytes: line %zu bytes (%d), record %u bytes\n", http ? nh : nq,
                http ? "calls" : "statements", bytes, b.len, rc, n);
    ombrix_sbuf_free(&b);
    return rc == OMBRIX_JSONL_OK && n != 0 ? 0 : 1;
}
