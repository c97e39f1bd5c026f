/*
 * Trace line parsing for the report: the reader of parse_reader.h, reading
 * the members the report uses; and the small helpers around it.
 */
#include "tools/report/report.h"

#include <simdjson.h>

#include <cstring>
#include <new>

#include "src/core/levels.h"
#include "tools/report/parse_reader.h"

namespace ombrix::report {

const size_t line_parser::padding = simdjson::SIMDJSON_PADDING;

struct line_parser::impl {
    simdjson::ondemand::parser parser;
    std::string scratch; // a line whose UTF-8 was repaired
};

line_parser::line_parser() : impl_(new impl) {}
line_parser::~line_parser() = default;

/* Keeps the four lists the report fills; marks and frames (the shipper's)
 * start empty. */
void trace_line::clear()
{
    std::vector<query_entry> q = std::move(queries);
    std::vector<http_entry> h = std::move(http_calls);
    std::vector<error_entry> e = std::move(errors);
    std::vector<component_entry> c = std::move(components);
    *this = trace_line{};
    q.clear();
    h.clear();
    e.clear();
    c.clear();
    queries = std::move(q);
    http_calls = std::move(h);
    errors = std::move(e);
    components = std::move(c);
}

const char *parse_result_name(parse_result r)
{
    switch (r) {
    case parse_result::ok: return "ok";
    case parse_result::not_json: return "not JSON or torn";
    case parse_result::wrong_type: return "field of the wrong type";
    case parse_result::missing_field: return "required field missing";
    }
    return "?";
}

parse_result line_parser::parse(const char *line, size_t len, size_t capacity, trace_line &out)
{
    return detail::parse_line<false>(impl_->parser, impl_->scratch, repaired_, line, len, capacity, out);
}

int level_from_name(std::string_view name)
{
    return ombrix_level_from_name(name.data(), name.size());
}

const char *level_name(int level)
{
    return ombrix_level_name(level >= 0 ? static_cast<unsigned>(level) : 0u);
}

std::string url_host(std::string_view url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
        return std::string(url);
    }
    std::string_view rest = url.substr(scheme + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    // The scheme's own port says nothing.
    std::string_view scheme_name = url.substr(0, scheme);
    std::string_view port = scheme_name == "http" || scheme_name == "HTTP" ? ":80"
        : scheme_name == "https" || scheme_name == "HTTPS"                 ? ":443"
                                                                           : "";
    if (!port.empty() && authority.size() > port.size() && authority.ends_with(port)
        && (authority[0] != '[' || authority[authority.size() - port.size() - 1] == ']')) {
        authority.remove_suffix(port.size());
    }
    std::string host;
    host.reserve(authority.size());
    for (char c : authority) {
        host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return host.empty() ? std::string("(no host)") : host;
}

} // namespace ombrix::report