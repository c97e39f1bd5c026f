/*
 * GET /metrics over HTTP with libmicrohttpd: one listening socket, one
 * thread of libmicrohttpd's own that polls it and answers. A scrape copies
 * the counters under the metrics' lock (metrics_renderer) and makes the
 * text outside it, so the reading thread waits at most for that copy.
 * Built only where libmicrohttpd is found (cmake/ship.cmake).
 */
#include "tools/ship/ship.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <microhttpd.h>

namespace ombrix::ship {

struct metrics_server::impl {
    MHD_Daemon *daemon = nullptr;
    const endpoint_metrics *metrics = nullptr;
    figures_fn figures = nullptr;
    void *ctx = nullptr;
    std::mutex mu; /* the renderer, should libmicrohttpd ever call from two threads */
    metrics_renderer renderer;
    size_t last_len = 0;
    char said[512] = "";
};

namespace {

void log_line(void *cls, const char *fmt, va_list ap)
{
    auto *s = static_cast<metrics_server::impl *>(cls);
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
        line[--n] = '\0';
    }
    std::fprintf(stderr, "ombrix-ship: metrics: %s\n", line);
    if (s != nullptr) {
        std::memcpy(s->said, line, n + 1);
    }
}

MHD_Result plain(MHD_Connection *c, unsigned status, const char *body, const char *allow = nullptr)
{
    MHD_Response *r =
        MHD_create_response_from_buffer(std::strlen(body), const_cast<char *>(body), MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (allow != nullptr) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    }
    const MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result answer(void *cls, MHD_Connection *c, const char *url, const char *method, const char *, const char *,
                  size_t *upload_size, void **)
{
    auto *s = static_cast<metrics_server::impl *>(cls);
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    if (!get && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        *upload_size = 0; /* a body, if any, is not read */
        return plain(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET /metrics\n", "GET, HEAD");
    }
    if (std::strcmp(url, "/metrics") != 0) {
        return plain(c, MHD_HTTP_NOT_FOUND, "ombrix-ship serves GET /metrics\n");
    }
    ombrix_sbuf_t out{};
    {
        std::lock_guard<std::mutex> g(s->mu);
        ombrix_sbuf_reserve(&out, s->last_len + 4096);
        s->renderer.render(*s->metrics, s->figures(s->ctx), &out);
        s->last_len = out.len;
    }
    if (out.failed || out.data == nullptr) {
        ombrix_sbuf_free(&out);
        return plain(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "out of memory\n");
    }
    /* libmicrohttpd frees the text with free() once it is sent. */
    MHD_Response *r = MHD_create_response_from_buffer(out.len, out.data, MHD_RESPMEM_MUST_FREE);
    if (r == nullptr) {
        ombrix_sbuf_free(&out);
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; version=0.0.4");
    const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ok;
}

} // namespace

metrics_server::metrics_server() : impl_(new impl) {}

metrics_server::~metrics_server()
{
    stop();
}

bool metrics_server::start(const listen_address &at, const endpoint_metrics &m, figures_fn figures, void *ctx,
                           std::string *err)
{
    impl_->metrics = &m;
    impl_->figures = figures;
    impl_->ctx = ctx;
    impl_->said[0] = '\0';
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG;
    if (at.v6) {
        flags |= MHD_USE_IPv6;
    }
    const uint16_t port = ntohs(at.v6 ? reinterpret_cast<const sockaddr_in6 *>(&at.sa)->sin6_port
                                      : reinterpret_cast<const sockaddr_in *>(&at.sa)->sin_port);
    impl_->daemon =
        MHD_start_daemon(flags, port, nullptr, nullptr, answer, impl_.get(), MHD_OPTION_EXTERNAL_LOGGER, log_line,
                         impl_.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr *>(&at.sa),
                         MHD_OPTION_CONNECTION_LIMIT, 32u, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (impl_->daemon == nullptr) {
        *err = impl_->said[0] != '\0' ? impl_->said : "libmicrohttpd could not start";
        return false;
    }
    return true;
}

unsigned metrics_server::port() const
{
    if (impl_->daemon == nullptr) {
        return 0;
    }
    const MHD_DaemonInfo *i = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    return i != nullptr ? i->port : 0;
}

void metrics_server::stop()
{
    if (impl_ && impl_->daemon != nullptr) {
        MHD_stop_daemon(impl_->daemon);
        impl_->daemon = nullptr;
    }
}

} // namespace ombrix::ship
