/* The members of the trace line against the field list: a record with
 * every member present gives a line, in the extension and in the collector
 * alike, whose members are exactly the list's, in the list's order. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/core/binrec.h"
#include "src/core/jsonl.h"
#include "src/core/trace_fields.h"
#include "tests/core/trace_fixture.h"
#include "tools/collect/collect.h"

namespace {

constexpr uint64_t kTs = 1700000123;

#define NAME_OF(name, ...) #name,
const std::vector<std::string> kListed = {OMBRIX_TRACE_FIELDS(NAME_OF, NAME_OF, NAME_OF)};
#undef NAME_OF

/* The keys of the line's top-level members, in order. */
std::vector<std::string> top_level_keys(const std::string &line)
{
    std::vector<std::string> keys;
    int depth = 0;
    bool in_string = false, escaped = false, expect_key = false;
    std::string text;
    for (char c : line) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                if (expect_key) {
                    keys.push_back(text);
                    expect_key = false;
                }
            } else {
                text.push_back(c);
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            text.clear();
            break;
        case '{':
        case '[':
            depth++;
            expect_key = depth == 1;
            break;
        case '}':
        case ']': depth--; break;
        case ',': expect_key = depth == 1; break;
        default: break;
        }
    }
    return keys;
}

std::string extension_line(const ombrix_request_t *req)
{
    ombrix_sbuf_t out{};
    EXPECT_EQ(ombrix_jsonl_build(&out, req, kTs, "8.3.33"), OMBRIX_JSONL_OK);
    std::string line(out.data, out.len);
    ombrix_sbuf_free(&out);
    return line;
}

std::string collector_line(const ombrix_request_t *req)
{
    ombrix_binrec_set_php_version("8.3.33");
    std::vector<uint8_t> buf(OMBRIX_TRACE_HEAP_BUF);
    uint32_t n = ombrix_serialize_request(req, buf.data(), static_cast<uint32_t>(buf.size()));
    ombrix_binrec_set_php_version("");
    EXPECT_NE(n, 0u);
    std::memcpy(buf.data() + offsetof(ombrix_trace_record_t, timestamp), &kTs, sizeof kTs);
    ombrix_sbuf_t out{};
    EXPECT_EQ(ombrix_collect_render(OMBRIX_TRACE_FORMAT_VERSION, buf.data(), n, &out, nullptr), OMBRIX_TRACE_OK);
    std::string line(out.data != nullptr ? out.data : "", out.len);
    ombrix_sbuf_free(&out);
    return line;
}

TEST(TraceFields, AFullRecordWritesEveryListedMemberInTheListsOrder)
{
    tracetest::full_request fr(6, 2); /* every section; file and Redis totals, n1, overflow */
    const std::string ext = extension_line(fr.req.get());
    EXPECT_EQ(top_level_keys(ext), kListed) << ext;
    EXPECT_EQ(collector_line(fr.req.get()), ext);
}

TEST(TraceFields, AnEmptyRecordWritesOnlyTheMembersEveryLineHas)
{
    ombrix_request_t req{};
    const std::string ext = extension_line(&req);
    const std::vector<std::string> always = {
        "ts",  "uid",      "pid",         "rid",         "id",         "host",           "method",
        "uri", "status",   "duration_ms", "cpu_user_ms", "cpu_sys_ms", "memory_peak_mb", "wp",
        "app", "profiled", "level",       "php_ver"};
    EXPECT_EQ(top_level_keys(ext), always) << ext;
    EXPECT_EQ(collector_line(&req), ext);
}

} // namespace
