/*
 * The report as one self-contained HTML page with inline SVG charts.
 */
#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "tools/report/render.h"

namespace ombrix::report {

using namespace render;

namespace {

std::string esc(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c < 0x20 ? ' ' : ch);
        }
    }
    return out;
}

const char *const kSplitColours[] = {"#3b73b9", "#e08a2c", "#5aa05a", "#c0504d", "#b8b8b8"};
const char *const kSplitNames[] = {"SQL", "HTTP", "file", "Redis", "rest"};

/* Durations of one endpoint re-binned on a log scale into `bins` bars. */
/* The histogram's counts in `bins` bins of equal width on a log scale from
 * 10^lo to 10^hi microseconds, each bucket in the bin of its middle. */
std::vector<uint64_t> latency_bins(const histogram &h, double lo, double hi, int bins)
{
    std::vector<uint64_t> counts(bins, 0);
    const auto &b = h.buckets();
    for (unsigned i = 0; i < b.size(); i++) {
        if (b[i] == 0) continue;
        uint64_t l = histogram::bucket_low(i), u = histogram::bucket_high(i);
        double mid = std::log10(std::max(1.0, (static_cast<double>(l) + static_cast<double>(u - 1)) / 2.0));
        int k = static_cast<int>((mid - lo) / (hi - lo) * bins);
        counts[std::clamp(k, 0, bins - 1)] += b[i];
    }
    return counts;
}

/* The axis labels at the ends and the middle, from x `left` to `right`. */
void latency_axis(std::string &s, double lo, double hi, double left, double right, double y)
{
    for (int k = 0; k <= 2; k++) {
        double v = lo + (hi - lo) * k / 2;
        double x = left + (right - left) * k / 2;
        s += fmt("<text x=\"%.1f\" y=\"%.0f\" font-size=\"10\" text-anchor=\"%s\">%s</text>", x, y,
                 k == 0       ? "start"
                     : k == 1 ? "middle"
                              : "end",
                 dur_us(static_cast<uint64_t>(std::pow(10.0, v))).c_str());
    }
}

std::string latency_chart(const endpoint_row &row)
{
    const histogram &h = row.e->durations;
    const int bins = 30;
    // The percentile labels have a band of their own above the bars, one
    // slot each side by side: drawn over the plot (where the tallest bars
    // and the marks of a slow endpoint's p95 and p99 are) or stacked a
    // font size apart, they covered the marks and each other.
    const double W = 460, H = 166, left = 40, bottom = 24, band = 22, top = band + 6;
    double lo = std::log10(std::max<uint64_t>(h.min(), 1)), hi = std::log10(std::max<uint64_t>(h.max(), 1) + 1.0);
    if (hi - lo < 0.3) {
        lo -= 0.15;
        hi += 0.15;
    }
    const std::vector<uint64_t> counts = latency_bins(h, lo, hi, bins);
    uint64_t peak = *std::max_element(counts.begin(), counts.end());
    double bw = (W - left - 8) / bins, ph = H - bottom - top;
    std::string s =
        fmt("<svg class=\"chart latency\" role=\"img\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
            "xmlns=\"http://www.w3.org/2000/svg\">",
            W, H, W, H);
    s += "<title>" + esc("Duration histogram of " + endpoint_label(*row.e)) + "</title>";
    s += fmt("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"#888\"/>", left, H - bottom, W - 8,
             H - bottom);
    for (int k = 0; k < bins; k++) {
        if (counts[k] == 0) continue;
        double hgt = std::max(1.0, ph * static_cast<double>(counts[k]) / static_cast<double>(peak));
        s += fmt("<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#3b73b9\">"
                 "<title>%" PRIu64 " requests</title></rect>",
                 left + k * bw + 0.5, H - bottom - hgt, bw - 1, hgt, counts[k]);
    }
    auto x_of = [&](uint64_t us) {
        return left + (std::log10(std::max<uint64_t>(us, 1)) - lo) / (hi - lo) * (W - left - 8);
    };
    const struct {
        const char *name;
        uint64_t us;
        const char *colour;
    } marks[] = {{"p50", row.p50_us, "#5aa05a"}, {"p95", row.p95_us, "#e08a2c"}, {"p99", row.p99_us, "#c0504d"}};
    const double slot = (W - left - 8) / 3;
    int n = 0;
    for (const auto &m : marks) {
        double x = std::clamp(x_of(m.us), left, W - 8);
        s += fmt("<line class=\"mark\" x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"%s\" "
                 "stroke-dasharray=\"3,2\"/>",
                 x, top, x, H - bottom, m.colour);
        // A dash in the mark's colour, then "p95 1.23s" (at most 9
        // characters: a third of the slot at 10px).
        double at = left + slot * n++;
        s += fmt("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"%s\" stroke-width=\"2\"/>", at,
                 band / 2, at + 12, band / 2, m.colour);
        s += fmt("<text class=\"mark\" x=\"%.0f\" y=\"%.0f\" font-size=\"10\" fill=\"%s\">%s %s</text>", at + 16,
                 band / 2 + 4, m.colour, m.name, dur_us(m.us).c_str());
    }
    latency_axis(s, lo, hi, left, W - 8, H - 8);
    s += fmt("<text x=\"4\" y=\"%.0f\" font-size=\"10\">%" PRIu64 "</text>", top + 10, peak);
    s += "</svg>";
    return s;
}

std::string split_chart(const std::vector<endpoint_row> &rows)
{
    const double W = 960, label = 380, bar_h = 16, gap = 6, top = 24;
    double H = top + rows.size() * (bar_h + gap) + 8;
    std::string s =
        fmt("<svg class=\"chart split\" role=\"img\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
            "xmlns=\"http://www.w3.org/2000/svg\"><title>Time split per endpoint</title>",
            W, H, W, H);
    for (int k = 0; k < 5; k++) {
        s += fmt("<rect x=\"%d\" y=\"4\" width=\"10\" height=\"10\" fill=\"%s\"/><text x=\"%d\" y=\"13\" "
                 "font-size=\"11\">%s</text>",
                 static_cast<int>(label) + k * 80, kSplitColours[k], static_cast<int>(label) + k * 80 + 14,
                 kSplitNames[k]);
    }
    double y = top;
    for (const endpoint_row &row : rows) {
        const endpoint_stats &e = *row.e;
        double n = static_cast<double>(e.requests), mean = e.total_ms / n;
        double parts[5] = {e.sql_ms / n, e.http_ms / n, e.file_ms / n, e.redis_ms / n, 0};
        double sum = parts[0] + parts[1] + parts[2] + parts[3];
        parts[4] = std::max(0.0, mean - sum);
        double whole = std::max(mean, sum);
        s += fmt("<text x=\"%.0f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">", label - 6, y + 12);
        s += esc(cut(endpoint_label(e), 52)) + " (" + dur_ms(mean) + ")</text>";
        double x = label, room = W - label - 8;
        for (int k = 0; k < 5; k++) {
            if (whole <= 0 || parts[k] <= 0) continue;
            double w = room * parts[k] / whole;
            s += fmt("<rect class=\"seg\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"%s\"><title>%s "
                     "%s</title></rect>",
                     x, y, w, bar_h, kSplitColours[k], kSplitNames[k], dur_ms(parts[k]).c_str());
            x += w;
        }
        y += bar_h + gap;
    }
    s += "</svg>";
    return s;
}

std::string component_chart(const std::vector<component_row> &rows)
{
    const double W = 900, label = 260, bar_h = 16, gap = 6, top = 24;
    double H = top + rows.size() * (bar_h + gap) + 8;
    uint64_t peak = 1;
    for (const component_row &row : rows) peak = std::max(peak, row.c->incl_ns);
    std::string s =
        fmt("<svg class=\"chart components\" role=\"img\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
            "xmlns=\"http://www.w3.org/2000/svg\"><title>Component time</title>",
            W, H, W, H);
    s += fmt("<rect x=\"%.0f\" y=\"4\" width=\"10\" height=\"10\" fill=\"#9bb7dc\"/><text x=\"%.0f\" y=\"13\" "
             "font-size=\"11\">inclusive</text>"
             "<rect x=\"%.0f\" y=\"4\" width=\"10\" height=\"10\" fill=\"#3b73b9\"/><text x=\"%.0f\" y=\"13\" "
             "font-size=\"11\">self</text>",
             label, label + 14, label + 90, label + 104);
    double y = top, room = W - label - 90;
    for (const component_row &row : rows) {
        const component_stats &c = *row.c;
        double wi = room * static_cast<double>(c.incl_ns) / static_cast<double>(peak);
        double ws = room * static_cast<double>(std::min(c.self_ns, c.incl_ns)) / static_cast<double>(peak);
        s += fmt("<text x=\"%.0f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">", label - 6, y + 12);
        s += esc(cut(c.name, 40)) + "</text>";
        s += fmt("<rect class=\"incl\" x=\"%.0f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"#9bb7dc\"/>", label,
                 y, std::max(wi, 1.0), bar_h);
        s += fmt("<rect class=\"self\" x=\"%.0f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"#3b73b9\"/>", label,
                 y, std::max(ws, 1.0), bar_h);
        s += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\">", label + wi + 4, y + 12);
        s += esc(dur_ms(static_cast<double>(c.incl_ns) / 1e6) + " / " + dur_ms(static_cast<double>(c.self_ns) / 1e6))
            + "</text>";
        y += bar_h + gap;
    }
    s += "</svg>";
    return s;
}

/* The table of a view: the columns the page shows, lead first. */
template <typename Row>
void html_table(std::string &s, const table_view<Row> &view)
{
    const table<Row> &def = view.def;
    s += fmt("<table id=\"%s\"><thead><tr>", def.name);
    bool first = true;
    each_shown(def, &column<Row>::page, [&](const column<Row> &c) {
        s += std::string(first ? "<th class=\"l\">" : "<th>") + c.page + "</th>";
        first = false;
    });
    s += "</tr></thead><tbody>";
    view.each_row([&](const Row &row) {
        s += "<tr>";
        bool lead = true;
        each_shown(def, &column<Row>::page, [&](const column<Row> &c) {
            s += std::string(lead ? "<td class=\"l\">" : "<td>") + esc(shown(c.get(row))) + "</td>";
            lead = false;
        });
        s += "</tr>";
    });
    s += "</tbody></table>";
}

/* What a table brings beside it: the endpoints their histograms and time
 * split after the table, the components their chart before it. */
template <typename Row>
void before_table(std::string &, const table_view<Row> &)
{
}

void before_table(std::string &s, const table_view<component_row> &view)
{
    s += component_chart(view.rows);
}

template <typename Row>
void after_table(std::string &, const table_view<Row> &)
{
}

void after_table(std::string &s, const table_view<endpoint_row> &view)
{
    s += "<h2>Duration histograms</h2><div class=\"charts\">";
    for (size_t i = 0; i < view.rows.size() && i < 6; i++) {
        s += "<figure>" + latency_chart(view.rows[i]) + "<figcaption>" + esc(endpoint_label(*view.rows[i].e))
            + "</figcaption></figure>";
    }
    s += "</div><h2>Where the time goes (mean per request)</h2>" + split_chart(view.rows);
}

template <typename Row>
void html_section(std::string &s, const table_view<Row> &view, const aggregator &a)
{
    s += "<h2>" + std::string(view.def.title) + " (" + of_total(view.rows.size(), view.total, !view.other.empty());
    if (view.def.profiled) {
        s += fmt(", %" PRIu64 " profiled request%s", a.profiled(), a.profiled() == 1 ? "" : "s");
    }
    s += ")</h2>";
    before_table(s, view);
    html_table(s, view);
    after_table(s, view);
}

/* The page's first bytes, up to the title: the generator mark is what
 * written_by_report looks for, in the head's first bytes. */
constexpr std::string_view kPageStart = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                                        "<meta name=\"generator\" content=\"ombrix-report\">";
/* The first bytes of the pages written before the mark: a page a cron
 * job rewrites every day is still replaced after an upgrade. */
constexpr std::string_view kUnmarkedPageStart =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Trace report</title>"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
    "<style>body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222}";
static_assert(kPageStart.size() <= kPageHeadBytes && kUnmarkedPageStart.size() <= kPageHeadBytes);

} // namespace

bool written_by_report(std::string_view head)
{
    return head.starts_with(kPageStart) || head.starts_with(kUnmarkedPageStart);
}

std::string render_html(const report &r)
{
    const aggregator &a = *r.agg;
    const histogram &all = a.all_durations();
    const std::string title = esc(report_title(r.from));
    std::string s = std::string(kPageStart) + "<title>" + title + "</title>"
        + "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
          "<style>body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222}"
          "h1{font-size:20px}h2{font-size:16px;margin-top:28px}"
          "table{border-collapse:collapse;margin:8px 0}th,td{padding:3px 8px;border-bottom:1px solid "
          "#ddd;text-align:right;"
          "font-variant-numeric:tabular-nums}th{background:#f3f3f3}.l{text-align:left;max-width:480px;overflow-wrap:"
          "anywhere}"
          ".charts{display:flex;flex-wrap:wrap;gap:16px}.charts figure{margin:0}figcaption{font-size:12px;color:#555}"
          ".note{color:#555}svg text{font-family:system-ui,sans-serif}</style></head><body>";
    s += "<h1>" + title + "</h1><p id=\"summary\">";
    if (a.requests() == 0) {
        s += "No requests.";
    } else {
        s += esc(fmt("%" PRIu64 " requests, ", a.requests()) + utc(a.first_ts()) + " .. " + utc(a.last_ts()) + " UTC, "
                 + dur_ms(a.total_ms()) + " in total; duration p50 " + dur_us(all.percentile(50)) + ", p95 "
                 + dur_us(all.percentile(95)) + ", p99 " + dur_us(all.percentile(99)) + ", max " + dur_us(all.max())
                 + ".");
    }
    s += "</p>";

    each_table(r, [&](const auto &view) {
        if (!view.rows.empty()) html_section(s, view, a);
    });
    std::string note = skipped_note(a.counts());
    if (!note.empty()) s += "<p class=\"note\" id=\"skipped\">" + esc(note) + "</p>";
    s += "</body></html>\n";
    return s;
}

} // namespace ombrix::report
