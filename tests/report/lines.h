/* Trace lines for the report tests, written as the trace writer writes
 * them, and a helper that feeds them with the padding the parser needs. */
#ifndef OMBRIX_TESTS_REPORT_LINES_H
#define OMBRIX_TESTS_REPORT_LINES_H

#include <cstdio>
#include <string>
#include <vector>

#include "tools/report/report.h"

namespace report_test {

struct line_spec {
    unsigned long ts = 1766480000;
    std::string host = "shop.example";
    std::string method = "GET";
    std::string uri = "/";
    std::string uri_fp; // empty: none
    unsigned status = 200;
    double ms = 10;
    double cpu_user = 4, cpu_sys = 1;
    double mem = 2;
    std::string level = "summary";
    bool n1 = false;
    unsigned db_count = 0;
    double db_ms = 0;
    std::vector<std::pair<std::string, double>> queries; // sql, ms
    unsigned http_count = 0;
    double http_ms = 0;
    struct call {
        std::string url;
        double ms;
        unsigned status;
    };
    std::vector<call> http_calls;
    double file_ms = 0, redis_ms = 0;
    std::vector<std::pair<std::string, std::string>> errors; // type, msg
    struct comp {
        std::string name;
        unsigned long long incl_ns, self_ns;
        unsigned calls;
    };
    std::vector<comp> components;
};

inline std::string json_str(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string num(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

inline std::string line(const line_spec &s)
{
    std::string l = "{\"ts\":" + std::to_string(s.ts) + ",\"uid\":33,\"pid\":4242,\"rid\":1,\"id\":\"om-1\",\"host\":"
        + json_str(s.host) + ",\"method\":" + json_str(s.method) + ",\"uri\":" + json_str(s.uri);
    if (!s.uri_fp.empty()) l += ",\"uri_fp\":" + json_str(s.uri_fp);
    l += ",\"status\":" + std::to_string(s.status) + ",\"duration_ms\":" + num(s.ms) + ",\"cpu_user_ms\":"
        + num(s.cpu_user) + ",\"cpu_sys_ms\":" + num(s.cpu_sys) + ",\"memory_peak_mb\":" + num(s.mem)
        + ",\"wp\":0,\"app\":\"-\",\"profiled\":" + (s.components.empty() ? "0" : "1");
    if (s.n1) l += ",\"n1\":1";
    l += ",\"level\":" + json_str(s.level) + ",\"php_ver\":\"8.2.29\"";
    if (!s.errors.empty()) {
        l += ",\"errors\":[";
        for (size_t i = 0; i < s.errors.size(); i++) {
            l += std::string(i ? "," : "") + "{\"type\":" + json_str(s.errors[i].first)
                + ",\"msg\":" + json_str(s.errors[i].second) + ",\"t\":1.000}";
        }
        l += "]";
    }
    if (s.db_count != 0) {
        l += ",\"db_count\":" + std::to_string(s.db_count) + ",\"db_ms\":" + num(s.db_ms);
        if (!s.queries.empty()) {
            l += ",\"queries\":[";
            for (size_t i = 0; i < s.queries.size(); i++) {
                l += std::string(i ? "," : "") + "{\"sql\":" + json_str(s.queries[i].first)
                    + ",\"ms\":" + num(s.queries[i].second) + ",\"t\":2.000,\"src\":1}";
            }
            l += "]";
        }
    }
    if (s.http_count != 0) {
        l += ",\"http_count\":" + std::to_string(s.http_count) + ",\"http_ms\":" + num(s.http_ms);
        if (!s.http_calls.empty()) {
            l += ",\"http_calls\":[";
            for (size_t i = 0; i < s.http_calls.size(); i++) {
                l += std::string(i ? "," : "") + "{\"url\":" + json_str(s.http_calls[i].url)
                    + ",\"ms\":" + num(s.http_calls[i].ms) + ",\"status\":" + std::to_string(s.http_calls[i].status)
                    + ",\"t\":3.000}";
            }
            l += "]";
        }
    }
    if (s.file_ms > 0) l += ",\"file_count\":2,\"file_ms\":" + num(s.file_ms);
    if (s.redis_ms > 0) l += ",\"redis_count\":3,\"redis_ms\":" + num(s.redis_ms);
    if (!s.components.empty()) {
        l += ",\"components\":[";
        for (size_t i = 0; i < s.components.size(); i++) {
            const auto &c = s.components[i];
            l += std::string(i ? "," : "") + "{\"name\":" + json_str(c.name) + ",\"ms\":" + num(c.incl_ns / 1e6)
                + ",\"incl_ns\":" + std::to_string(c.incl_ns) + ",\"self_ns\":" + std::to_string(c.self_ns)
                + ",\"calls\":" + std::to_string(c.calls) + ",\"pct\":" + num(c.incl_ns / 1e6 / s.ms * 100) + "}";
        }
        l += "]";
    }
    return l + "}";
}

/* Feeds one line to the aggregator the way the reader does: padded. */
inline void feed(ombrix::report::aggregator &agg, const std::string &text)
{
    std::string padded = text;
    padded.append(ombrix::report::line_parser::padding, ' ');
    agg.feed(padded.data(), text.size(), padded.size());
}

} // namespace report_test

#endif
