/*
 * The request's URI, host and document root: each source read in one
 * place (see request_context.h for the orders).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/host/request_context.h"

#include "src/core/profile_decision.h"

/* Directory of the request's script, taken at request start. */
static char ombrix_script_dir[512];

static void ombrix_remember_script_dir(const char *script)
{
    size_t len;
    if (!ombrix_script_dir_len(script, &len)) {
        ombrix_script_dir[0] = '\0';
        return;
    }
    ombrix_copy_text(ombrix_script_dir, sizeof ombrix_script_dir, script, len);
}

void ombrix_request_context_open(ombrix_request_t *req)
{
    const char *uri = SG(request_info).request_uri;
    if (uri != NULL) {
        ombrix_copy_text(req->request_uri, sizeof req->request_uri, uri, strlen(uri));
    }
    const char *method = SG(request_info).request_method;
    if (method != NULL) {
        ombrix_copy_text(req->request_method, sizeof req->request_method, method, strlen(method));
    }
}

const char *ombrix_request_context_script(void)
{
    const char *script = SG(request_info).path_translated;
    ombrix_remember_script_dir(script);
    return script;
}

/* $_SERVER when it is an array at this moment, else null. */
static HashTable *ombrix_server_vars(void)
{
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    return Z_TYPE_P(server) == IS_ARRAY ? Z_ARRVAL_P(server) : NULL;
}

/* The string entry `key` of `vars`, in place; null when `vars` is null or
 * the entry is missing, not a string, or (with `non_empty`) empty. */
static zend_string *ombrix_server_str(HashTable *vars, const char *key, size_t key_len, bool non_empty)
{
    if (vars == NULL) {
        return NULL;
    }
    zval *v = zend_hash_str_find(vars, key, key_len);
    if (v == NULL || Z_TYPE_P(v) != IS_STRING || (non_empty && Z_STRLEN_P(v) == 0)) {
        return NULL;
    }
    return Z_STR_P(v);
}

/* Copies the string entry `key` of `vars` into `dst`; returns whether it
 * copied. */
static bool ombrix_copy_server_var(HashTable *vars, const char *key, size_t key_len, char *dst, size_t size,
                                   bool non_empty)
{
    zend_string *s = ombrix_server_str(vars, key, key_len, non_empty);
    if (s == NULL) {
        return false;
    }
    ombrix_copy_text(dst, size, ZSTR_VAL(s), ZSTR_LEN(s));
    return true;
}

const char *ombrix_request_env_uri(void)
{
    if (sapi_module.getenv == NULL) {
        return NULL;
    }
    const char *env = sapi_module.getenv(ZEND_STRL("REQUEST_URI"));
    return (env != NULL && env[0] != '\0') ? env : NULL;
}

const char *ombrix_request_ignore_uri(const ombrix_request_t *req)
{
    const char *list = OMBRIX_G(settings.ignore_uris);
    if (list == NULL || list[0] == '\0') {
        return req->request_uri;
    }
    const char *env = ombrix_request_env_uri();
    return env != NULL ? env : req->request_uri;
}

char *ombrix_request_env_uri_copy(void)
{
    char *env = sapi_getenv(ZEND_STRL("REQUEST_URI"));
    if (env != NULL && env[0] == '\0') {
        efree(env);
        return NULL;
    }
    return env;
}

const char *ombrix_request_decision_uri(char **env)
{
    *env = NULL;
    zend_string *s = ombrix_server_str(ombrix_server_vars(), ZEND_STRL("REQUEST_URI"), true);
    if (s != NULL) {
        return ZSTR_VAL(s);
    }
    *env = ombrix_request_env_uri_copy();
    if (*env != NULL) {
        return *env;
    }
    zend_is_auto_global_str(ZEND_STRL("_SERVER"));
    s = ombrix_server_str(ombrix_server_vars(), ZEND_STRL("REQUEST_URI"), true);
    if (s != NULL) {
        return ZSTR_VAL(s);
    }
    return SG(request_info).request_uri;
}

const char *ombrix_request_docroot_key(char **dr, size_t *key_len)
{
    *dr = sapi_getenv(ZEND_STRL("DOCUMENT_ROOT"));
    return ombrix_docroot_key(*dr, *dr != NULL ? strlen(*dr) : 0, SG(request_info).path_translated, key_len);
}

/* Where $_SERVER, once made, takes the host's names from. The servers'
 * SAPIs (CGI, FastCGI, Apache's module) import the very variables their
 * getenv hands out, and the command line the process environment, adding
 * only script paths and times; the built-in server and others make
 * $_SERVER from what only it holds. */
enum ombrix_host_source { OMBRIX_HOST_FROM_SAPI, OMBRIX_HOST_FROM_ENVIRON, OMBRIX_HOST_FROM_SERVER };

static ombrix_host_source ombrix_host_source_of_sapi(void)
{
    const char *name = sapi_module.name;
    if (strcmp(name, "cli") == 0) {
        return OMBRIX_HOST_FROM_ENVIRON;
    }
    if (sapi_module.getenv != NULL
        && (strcmp(name, "fpm-fcgi") == 0 || strcmp(name, "cgi-fcgi") == 0 || strcmp(name, "apache2handler") == 0)) {
        return OMBRIX_HOST_FROM_SAPI;
    }
    return OMBRIX_HOST_FROM_SERVER;
}

const char *ombrix_request_env_header(const char *name, size_t name_len, size_t *len)
{
    const char *value = NULL;
    if (sapi_module.getenv != NULL) {
        /* php-fpm's and FastCGI's getenv read the request's parameters,
         * CGI's and Apache's module's the variables they pass to a script:
         * what their $_SERVER is made from. */
        value = sapi_module.getenv(name, name_len);
    } else if (ombrix_host_source_of_sapi() == OMBRIX_HOST_FROM_ENVIRON) {
        value = getenv(name);
    } else {
        HashTable *vars = ombrix_server_vars();
        if (vars == NULL) {
            zend_is_auto_global(ZSTR_KNOWN(ZEND_STR_AUTOGLOBAL_SERVER));
            vars = ombrix_server_vars();
        }
        zend_string *s = ombrix_server_str(vars, name, name_len, false);
        if (s != NULL) {
            *len = ZSTR_LEN(s);
            return ZSTR_VAL(s);
        }
        return NULL;
    }
    if (value != NULL) {
        *len = strlen(value);
    }
    return value;
}

/* $_SERVER's HTTP_HOST or, when that is missing or empty, SERVER_NAME, read
 * where the engine would take them from (only variables_order's S makes
 * server variables at all). */
static void ombrix_host_without_server(ombrix_request_t *req, ombrix_host_source from)
{
    const char *order = PG(variables_order);
    if (order == NULL || (strchr(order, 'S') == NULL && strchr(order, 's') == NULL)) {
        return;
    }
    if (from == OMBRIX_HOST_FROM_ENVIRON) {
        const char *host = getenv("HTTP_HOST");
        if (host == NULL || host[0] == '\0') {
            host = getenv("SERVER_NAME");
        }
        if (host != NULL) {
            ombrix_copy_text(req->server_name, sizeof req->server_name, host, strlen(host));
        }
        return;
    }
    /* HTTP_HOST was asked already and is missing or empty. */
    char *name = sapi_getenv(ZEND_STRL("SERVER_NAME"));
    if (name != NULL) {
        ombrix_copy_text(req->server_name, sizeof req->server_name, name, strlen(name));
        efree(name);
    }
}

static void ombrix_request_finish_host(ombrix_request_t *req)
{
    char *env = sapi_getenv(ZEND_STRL("HTTP_HOST"));
    if (env != NULL) {
        ombrix_copy_text(req->server_name, sizeof req->server_name, env, strlen(env));
        efree(env);
    }
    if (req->server_name[0] != '\0') {
        return;
    }
    HashTable *vars = ombrix_server_vars();
    if (vars == NULL) {
        const ombrix_host_source from = ombrix_host_source_of_sapi();
        if (from != OMBRIX_HOST_FROM_SERVER) {
            /* Not made for a script that never read it. */
            ombrix_host_without_server(req, from);
            return;
        }
        zend_is_auto_global(ZSTR_KNOWN(ZEND_STR_AUTOGLOBAL_SERVER));
        vars = ombrix_server_vars();
    }
    ombrix_copy_server_var(vars, ZEND_STRL("HTTP_HOST"), req->server_name, sizeof req->server_name, false);
    if (req->server_name[0] == '\0') {
        ombrix_copy_server_var(vars, ZEND_STRL("SERVER_NAME"), req->server_name, sizeof req->server_name, false);
    }
}

static void ombrix_request_finish_uri(ombrix_request_t *req)
{
    char *env = sapi_getenv(ZEND_STRL("REQUEST_URI"));
    if (env != NULL) {
        /* Present but empty: the start-up URI stays, $_SERVER is not asked. */
        if (env[0] != '\0') {
            ombrix_copy_text(req->request_uri, sizeof req->request_uri, env, strlen(env));
        }
        efree(env);
        return;
    }
    ombrix_copy_server_var(ombrix_server_vars(), ZEND_STRL("REQUEST_URI"), req->request_uri, sizeof req->request_uri,
                           true);
}

static void ombrix_request_finish_docroot(ombrix_request_t *req)
{
    char *env = sapi_getenv(ZEND_STRL("DOCUMENT_ROOT"));
    if (env != NULL) {
        if (env[0] != '\0') {
            ombrix_copy_text(req->docroot, sizeof req->docroot, env, strlen(env));
        }
        efree(env);
    }
    if (req->docroot[0] == '\0') {
        ombrix_copy_server_var(ombrix_server_vars(), ZEND_STRL("DOCUMENT_ROOT"), req->docroot, sizeof req->docroot,
                               true);
    }
    if (req->docroot[0] == '\0') {
        /* The SAPI may still hold the script path; else the one taken at
         * request start. */
        const char *script = SG(request_info).path_translated;
        if (script != NULL) {
            ombrix_remember_script_dir(script);
        }
        ombrix_copy_text(req->docroot, sizeof req->docroot, ombrix_script_dir, sizeof ombrix_script_dir);
    }
}

void ombrix_request_context_finish(ombrix_request_t *req)
{
    ombrix_request_finish_host(req);
    ombrix_request_finish_uri(req);
    ombrix_request_finish_docroot(req);
}
