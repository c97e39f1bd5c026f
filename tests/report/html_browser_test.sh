#!/usr/bin/env bash
# The HTML report in a real headless browser: the page loads with scripts
# and network shut off by its own policy, and its tables and SVG charts are
# laid out with visible size. A small harness page next to it measures the
# report's elements and writes the figures into its own DOM, which the
# browser dumps. Every label of a chart is checked to cover no other label,
# and each percentile label of a duration histogram no bar and no mark.
#   OMBRIX_REPORT=out/core/ombrix-report bash tests/report/html_browser_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
report=${OMBRIX_REPORT:?path of ombrix-report}
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "chromium not found on PATH"; exit 1; }
work=$(mktemp -d /tmp/ombrix-report-html-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$report" --html "$work/report.html" "$here/fixtures/sample.jsonl"

cat > "$work/harness.html" <<'HTML'
<!DOCTYPE html><html><body><pre id="out">pending</pre>
<iframe id="f" src="report.html" width="1200" height="3000"></iframe>
<script>
document.getElementById('f').addEventListener('load', function () {
  var d = this.contentDocument, r = {};
  function size(el) { var b = el.getBoundingClientRect(); return b.width > 0 && b.height > 0; }
  r.tables = {};
  d.querySelectorAll('table').forEach(function (t) {
    r.tables[t.id] = { rows: t.tBodies[0].rows.length, visible: size(t) };
  });
  // Boxes that share more than a hair (a vertical line has no width: it
  // crosses a box when its x is inside it).
  function cross(a, b) {
    var w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
    var h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
    return (a.width === 0 || b.width === 0 ? w >= 0 : w > 0.5) && h > 0.5;
  }
  function box(el) { return el.getBoundingClientRect(); }
  function name(el) { return el.tagName + ' "' + (el.textContent || el.getAttribute('x1')) + '"'; }
  r.charts = [];
  r.overlaps = [];
  d.querySelectorAll('svg.chart').forEach(function (s) {
    var kind = s.getAttribute('class'), texts = Array.prototype.slice.call(s.querySelectorAll('text'));
    r.charts.push({ kind: kind, visible: size(s), texts: texts.length,
                    shapes: Array.prototype.filter.call(s.querySelectorAll('rect'), size).length });
    texts.forEach(function (a, i) {
      texts.slice(i + 1).forEach(function (b) {
        if (cross(box(a), box(b))) r.overlaps.push(kind + ': ' + name(a) + ' and ' + name(b));
      });
    });
    // The percentile labels and what is drawn under them: the bars and the
    // dashed marks of the percentiles.
    var drawn = Array.prototype.slice.call(s.querySelectorAll('rect, line[stroke-dasharray]'));
    texts.filter(function (t) { return /^p(50|95|99) /.test(t.textContent); }).forEach(function (t) {
      r.percentile_labels = (r.percentile_labels || 0) + 1;
      drawn.forEach(function (e) {
        if (cross(box(t), box(e))) r.overlaps.push(kind + ': ' + name(t) + ' over ' + name(e));
      });
    });
  });
  r.scripts = d.querySelectorAll('script').length;
  r.title = d.title;
  document.getElementById('out').textContent = JSON.stringify(r);
});
</script></body></html>
HTML

flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
       --disable-sync --user-data-dir="$work/profile" --allow-file-access-from-files --virtual-time-budget=5000)
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
"$browser" "${flags[@]}" --dump-dom "file://$work/harness.html" > "$work/dom.html" 2> "$work/browser.log" || {
  tail -20 "$work/browser.log"; exit 1; }
"$browser" "${flags[@]}" --window-size=1200,2400 --screenshot="$work/report.png" "file://$work/report.html" \
  > /dev/null 2>> "$work/browser.log" || { tail -20 "$work/browser.log"; exit 1; }

sed -n 's:.*<pre id="out">\(.*\)</pre>.*:\1:p' "$work/dom.html" | sed 's/&quot;/"/g; s/&amp;/\&/g' > "$work/measured.json"
jq -e . "$work/measured.json" > /dev/null || { echo "harness did not report: $(head -c 500 "$work/dom.html")"; exit 1; }
fails=0
check() { jq -e "$1" "$work/measured.json" > /dev/null || { echo "FAIL: $2: $(cat "$work/measured.json")"; fails=$((fails + 1)); }; }
check '.tables.endpoints.rows == 4 and .tables.endpoints.visible' "endpoint table"
check '.tables.statements.rows == 1 and .tables.hosts.rows == 1 and .tables.errors.rows == 2 and .tables.components.rows == 2' "other tables"
check '[.tables[] | .visible] | all' "every table laid out"
check '[.charts[] | select(.kind == "chart latency")] | length == 4' "a duration histogram per endpoint"
check '[.charts[] | select(.kind == "chart latency" and .shapes >= 1)] | length == 4' "histogram bars drawn"
check '[.charts[] | select(.kind == "chart split" and .visible and .shapes >= 8)] | length == 1' "time split bars"
check '[.charts[] | select(.kind == "chart components" and .visible and .shapes >= 4)] | length == 1' "component bars"
check '.scripts == 0' "no script in the report"
check '.percentile_labels == 12' "three percentile labels per histogram"
check '[.charts[] | select(.kind == "chart latency" and .texts >= 7)] | length == 4' "histogram labels"
check '.overlaps == []' "labels that overlap"
# The screenshot: a real image of the page's size.
head -c 8 "$work/report.png" | od -An -tx1 | grep -q '89 50 4e 47' || { echo "FAIL: no screenshot"; fails=$((fails + 1)); }
[ "$fails" = 0 ] || exit 1
echo "HTML report renders in $("$browser" --version 2>/dev/null | head -1): $(head -c 200 "$work/measured.json")..."
