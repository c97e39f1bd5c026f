/*
 * The report as aligned terminal tables.
 */
#include <cinttypes>

#include "tools/report/render.h"

namespace ombrix::report {

using namespace render;

namespace {

std::string pad_right(std::string s, size_t w)
{
    size_t n = width_of(s);
    if (n < w) s.append(w - n, ' ');
    return s;
}

std::string pad_left(const std::string &s, size_t w)
{
    size_t n = width_of(s);
    return n < w ? std::string(w - n, ' ') + s : s;
}

struct text_column {
    const char *title;
    unsigned width;
    bool left;
};

class table_writer {
  public:
    table_writer(std::string &out, const text_style &st) : out_(out), st_(st) {}

    void title(const std::string &t)
    {
        out_ += '\n';
        out_ += st_.colour ? "\033[1m" + t + "\033[0m" : t;
        out_ += '\n';
    }
    /* Columns after the first have fixed widths; the first takes what is
     * left of the line. */
    void columns(std::vector<text_column> cols)
    {
        cols_ = std::move(cols);
        unsigned fixed = 0;
        for (size_t i = 1; i < cols_.size(); i++) fixed += cols_[i].width + 1;
        cols_[0].width = st_.width > fixed + 12 ? st_.width - fixed : 12;
        std::vector<std::string> head;
        for (const text_column &c : cols_) head.push_back(c.title);
        std::string line = join(head, true);
        out_ += st_.colour ? "\033[2m" + line + "\033[0m" : line;
        out_ += '\n';
    }
    /* One row; a first cell too wide for its column gets a line of its
     * own. */
    void row(std::vector<std::string> cells)
    {
        if (width_of(cells[0]) > cols_[0].width) {
            out_ += cut(cells[0], st_.width);
            out_ += '\n';
            cells[0].clear();
        }
        out_ += join(cells, false);
        out_ += '\n';
    }
    void note(const std::string &s)
    {
        out_ += "    ";
        out_ += cut(s, st_.width - 4);
        out_ += '\n';
    }

  private:
    std::string join(const std::vector<std::string> &cells, bool header)
    {
        std::string line;
        for (size_t i = 0; i < cols_.size() && i < cells.size(); i++) {
            const text_column &c = cols_[i];
            std::string cell = i == 0 ? cells[i] : cut(cells[i], c.width);
            bool left = c.left || (header && i == 0);
            bool last = i + 1 == cols_.size();
            if (i != 0) line += ' ';
            line += left ? (last ? cell : pad_right(cell, c.width)) : pad_left(cell, c.width);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line;
    }

    std::string &out_;
    const text_style &st_;
    std::vector<text_column> cols_;
};

/* One table: its title, the heads, a line per row with the notes under it. */
template <typename Row>
void text_table(table_writer &t, const table_view<Row> &view, const aggregator &a, const text_style &st)
{
    const table<Row> &def = view.def;
    std::string title = def.title;
    if (def.profiled) {
        title += fmt(", %" PRIu64 " profiled request%s", a.profiled(), a.profiled() == 1 ? "" : "s");
    }
    t.title(title + " (" + of_total(view.rows.size(), view.total, !view.other.empty()) + ")");
    std::vector<text_column> cols;
    each_shown(def, &column<Row>::head, [&](const column<Row> &c) { cols.push_back({c.head, c.width, c.left}); });
    t.columns(std::move(cols));
    view.each_row([&](const Row &row) {
        std::vector<std::string> cells;
        each_shown(def, &column<Row>::head, [&](const column<Row> &c) { cells.push_back(shown(c.get(row))); });
        if (def.lead_room != 0) {
            cells[0] = cut(cells[0], st.width > 40 ? st.width - def.lead_room : 12);
        }
        t.row(std::move(cells));
        for (const column<Row> &c : def.columns) {
            if (c.note == nullptr) continue;
            const cell value = c.get(row);
            if (value.what == kind::endpoint && value.endpoint == nullptr) continue;
            t.note(c.note + shown(value));
        }
    });
}

} // namespace

std::string render_text(const report &r, const text_style &st)
{
    const aggregator &a = *r.agg;
    std::string out;
    table_writer t(out, st);
    const histogram &all = a.all_durations();
    // A report of trace files is known by its command line; one of the
    // fleet says where it comes from.
    if (r.from.clickhouse) {
        out += cut(report_title(r.from), st.width) + "\n";
    }
    if (a.requests() == 0) {
        out += "no requests";
        if (a.counts().filtered != 0) out += " (" + std::to_string(a.counts().filtered) + " outside the filters)";
        out += '\n';
    } else {
        out += fmt("%" PRIu64 " request%s, ", a.requests(), a.requests() == 1 ? "" : "s") + utc(a.first_ts()) + " .. "
            + utc(a.last_ts()) + " UTC, " + dur_ms(a.total_ms()) + " in total\n";
        out += "duration p50 " + dur_us(all.percentile(50)) + "  p95 " + dur_us(all.percentile(95)) + "  p99 "
            + dur_us(all.percentile(99)) + "  max " + dur_us(all.max());
        if (a.counts().filtered != 0) out += fmt("  (%" PRIu64 " outside the filters)", a.counts().filtered);
        out += '\n';
    }
    each_table(r, [&](const auto &view) {
        if (!view.rows.empty()) text_table(t, view, a, st);
    });
    // One remark per line.
    std::string note = skipped_note(a.counts());
    if (!note.empty()) {
        out += '\n';
        for (size_t at = 0; at != std::string::npos;) {
            size_t next = note.find("; ", at);
            out += cut(std::string_view(note).substr(at, next == std::string::npos ? next : next - at), st.width);
            out += '\n';
            at = next == std::string::npos ? next : next + 2;
        }
    }
    return out;
}

} // namespace ombrix::report
