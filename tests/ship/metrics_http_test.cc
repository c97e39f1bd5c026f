/* The metrics endpoint over HTTP: what a scraper gets, and what it is
 * refused. */
#include <gtest/gtest.h>

#include <string>

#include <curl/curl.h>

#include "tools/ship/ship.h"

using namespace ombrix::ship;

namespace {

// The status stays 0 when no complete HTTP exchange took place, which is how a test sees that
// nothing answers.
struct reply {
    long status = 0;
    std::string type, allow, body;
};

// libcurl may hand over a body in several pieces, so each is appended. Returning any other number
// than the bytes given would make libcurl abort the transfer.
size_t keep(char *p, size_t size, size_t n, void *ctx)
{
    static_cast<std::string *>(ctx)->append(p, size * n);
    return size * n;
}

// Called for each header line, the status line and the closing blank line included; those without
// a colon are passed over. Names are lowered first, as HTTP header names have no fixed case. The
// split is at the first colon, so a value may contain more of them.
size_t header(char *p, size_t size, size_t n, void *ctx)
{
    auto *r = static_cast<reply *>(ctx);
    std::string h(p, size * n);
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) {
        h.pop_back();
    }
    const size_t colon = h.find(':');
    if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string value = h.substr(h.find_first_not_of(' ', colon + 1));
        if (name == "content-type") {
            r->type = value;
        } else if (name == "allow") {
            r->allow = value;
        }
    }
    return size * n;
}

// Makes one request, a GET unless a method is named, and returns what came back. Failures to
// connect are not reported here; the caller sees them as status 0.
reply fetch(const std::string &url, const char *method = nullptr)
{
    reply r;
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    // Keeps libcurl from using signals for its timeout, which matters in a process with more than
    // one thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (method != nullptr) {
        if (std::string(method) == "HEAD") {
            // NOBODY tells libcurl to expect no body. Naming HEAD as a custom request would change
            // the word sent, and libcurl would still wait for the body.
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
        }
        if (std::string(method) == "POST") {
            // libcurl keeps the pointer and does not copy the data; a literal outlives the
            // transfer.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "x=1");
        }
    }
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    }
    curl_easy_cleanup(c);
    return r;
}

// The callback the server gets its figures through; ctx is the address given to start(), so a
// later change to that object shows in the next scrape.
ship_figures figures_of(void *ctx)
{
    return *static_cast<ship_figures *>(ctx);
}

listen_address address(const char *text)
{
    listen_address a;
    std::string err;
    EXPECT_TRUE(parse_listen(text, &a, &err)) << err;
    return a;
}

} // namespace

TEST(MetricsServer, ServesTheTextAndNothingElse)
{
    endpoint_metrics m(10);
    ombrix::report::trace_line t;
    t.host = "h";
    t.method = "GET";
    t.uri = "/x";
    t.duration_ms = 12;
    t.status = 200;
    m.add(t);
    ship_figures f;
    f.read = 42;
    metrics_server s;
    std::string err;
    // Port 0 lets the system pick a free one, so tests can run side by side. port() then tells
    // which it was.
    ASSERT_TRUE(s.start(address("127.0.0.1:0"), m, figures_of, &f, &err)) << err;
    ASSERT_NE(s.port(), 0u);
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port());

    reply r = fetch(base + "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, "text/plain; version=0.0.4");
    // The leading line feed ties the match to the start of a line, so that a comment line naming
    // the metric does not satisfy it.
    EXPECT_NE(r.body.find("\nombrix_ship_lines_read_total 42\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nombrix_request_duration_seconds_bucket{host=\"h\",method=\"GET\",fingerprint=\"/x\","
                          "le=\"0.025\"} 1\n"),
              std::string::npos)
        << r.body;

    /* Figures are taken at each scrape. */
    f.read = 43;
    t.uri = "/y";
    m.add(t);
    r = fetch(base + "/metrics");
    EXPECT_NE(r.body.find("\nombrix_ship_lines_read_total 43\n"), std::string::npos);
    EXPECT_NE(r.body.find("fingerprint=\"/y\""), std::string::npos);
    /* A query string does not matter. */
    EXPECT_EQ(fetch(base + "/metrics?x=1").status, 200);

    r = fetch(base + "/metrics", "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(fetch(base + "/").status, 404);
    EXPECT_EQ(fetch(base + "/metrics/x").status, 404);
    r = fetch(base + "/metrics", "POST");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.allow, "GET, HEAD");

    /* The port is taken: a second server is refused, with the reason. */
    metrics_server again;
    // Asks for the very port that s is still listening on.
    listen_address same = address(("127.0.0.1:" + std::to_string(s.port())).c_str());
    EXPECT_FALSE(again.start(same, m, figures_of, &f, &err));
    EXPECT_FALSE(err.empty());

    s.stop();
    EXPECT_EQ(fetch(base + "/metrics").status, 0) << "nothing listens after stop()";
}

TEST(MetricsServer, IPv6Loopback)
{
    endpoint_metrics m(10);
    ship_figures f;
    metrics_server s;
    std::string err;
    // A machine without IPv6 is no failure: the test is skipped with the reason.
    if (!s.start(address("[::1]:0"), m, figures_of, &f, &err)) {
        GTEST_SKIP() << "no IPv6 loopback here: " << err;
    }
    const reply r = fetch("http://[::1]:" + std::to_string(s.port()) + "/metrics");
    EXPECT_EQ(r.status, 200);
    // The limit given to the constructor is shown even though no request was added.
    EXPECT_NE(r.body.find("ombrix_ship_endpoints_limit 10\n"), std::string::npos);
}
