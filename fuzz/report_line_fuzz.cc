/* libFuzzer target: trace lines for the report. Arbitrary bytes, split into
 * lines, must be counted (summarised or skipped), never crash; the JSON
 * output must always parse, and every table line fit its width. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <simdjson.h>

#include "tools/report/input.h"
#include "tools/report/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ombrix::report;
    if (size > (1u << 16)) {
        return 0;
    }
    aggregator agg;
    static ombrix::tools::line_buffer lines = report_lines(); // its buffer is large
    lines.clear();
    char *dst = lines.space(size);
    std::memcpy(dst, data, size);
    lines.commit(size);
    feed_lines(lines, agg, true);
    const input_counts &c = agg.counts();
    if (c.malformed + c.filtered + agg.requests() != c.lines) {
        std::abort();
    }
    report r = build_report(agg, sort_key::p95, 5);
    std::string json = render_json(r);
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(json).get(doc) != simdjson::SUCCESS) {
        std::abort();
    }
    std::string text = render_text(r, {false, 100});
    size_t col = 0;
    for (unsigned char ch : text) {
        if (ch == '\n') {
            col = 0;
        } else if ((ch & 0xC0) != 0x80 && ++col > 100) {
            std::abort();
        }
    }
    (void)render_html(r);
    return 0;
}
