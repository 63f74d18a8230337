/* OpenSSL (3.0 / 3.5) TLS client: full verification, 1 full + 2 resumed handshakes */
#include "harness.h"
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/provider.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>

/* ---- lazy by-subject lookup over the PEM bundle: index subject DER bytes, decode only matches ---- */
struct ent { unsigned char *der; int derlen; const unsigned char *subj; int subjlen; };
static struct ent *ents; static int nents;
static int der_hdr(const unsigned char *p, const unsigned char *end, int *hl, long *len) {
    if (end - p < 2) return 0;
    int l = p[1];
    if (l < 0x80) { *hl = 2; *len = l; return 1; }
    int n = l & 0x7f; if (n > 3 || end - p < 2 + n) return 0;
    long v = 0; for (int i = 0; i < n; i++) v = (v << 8) | p[2 + i];
    *hl = 2 + n; *len = v; return 1;
}
static int find_subject(const unsigned char *d, int dl, const unsigned char **s, int *sl) {
    const unsigned char *p = d, *end = d + dl; int hl; long l;
    if (!der_hdr(p, end, &hl, &l)) return 0; p += hl;            /* Certificate */
    if (!der_hdr(p, end, &hl, &l)) return 0; p += hl;            /* tbsCertificate */
    if (*p == 0xa0) { der_hdr(p, end, &hl, &l); p += hl + l; }   /* [0] version */
    for (int i = 0; i < 4; i++) { if (!der_hdr(p, end, &hl, &l)) return 0; p += hl + l; } /* serial, sigalg, issuer, validity */
    if (!der_hdr(p, end, &hl, &l) || p + hl + l > end) return 0;
    *s = p; *sl = hl + l; return 1;
}
static signed char b64t[256];
static int b64dec(unsigned char *out, const char *in, int n) { /* n multiple of 4, no padding/whitespace */
    int o = 0;
    for (int i = 0; i + 4 <= n; i += 4) {
        int a = b64t[(unsigned char)in[i]], b = b64t[(unsigned char)in[i+1]], c = b64t[(unsigned char)in[i+2]], d = b64t[(unsigned char)in[i+3]];
        if ((a | b | c | d) < 0) return -1;
        unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
        out[o++] = v >> 16; out[o++] = v >> 8; out[o++] = v;
    }
    return o;
}
static int index_bundle(const char *path) {
    memset(b64t, -1, sizeof b64t);
    for (int i = 0; i < 64; i++) b64t[(unsigned char)"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i]] = i;
    /* keep the PEM text; decode only a ~1 KB prefix of each cert to find its subject */
    int fd = open(path, O_RDONLY); if (fd < 0) return 0;
    struct stat st; fstat(fd, &st);
    char *buf = malloc(st.st_size + 1); long got = 0;
    while (got < st.st_size) { long r = read(fd, buf + got, st.st_size - got); if (r <= 0) break; got += r; }
    close(fd); buf[got] = 0;
    int cap = 256; ents = malloc(cap * sizeof *ents);
    char *p = buf;
    while ((p = strstr(p, "-----BEGIN CERTIFICATE-----")) != NULL) {
        p += 27; char *e = strstr(p, "-----END CERTIFICATE-----"); if (!e) break;
        static const int lim[3] = {600, 1400, 8000};
        const unsigned char *s = NULL; int sl = 0; static unsigned char der[6100]; static char b[8000];
        for (int t = 0; t < 3 && !s; t++) {
            int bl = 0;
            for (char *q = p; q < e && bl < lim[t]; q++) if (*q > ' ' && *q != '=') b[bl++] = *q;
            if (t == 0 && bl < lim[0]) t = 2; /* whole cert already copied */
            bl &= ~3;
            int dl = b64dec(der, b, bl);
            if (dl <= 0 || !find_subject(der, dl, &s, &sl)) s = NULL;
        }
        if (s) {
            if (nents == cap) { cap *= 2; ents = realloc(ents, cap * sizeof *ents); }
            unsigned char *sc = malloc(sl); memcpy(sc, s, sl);
            ents[nents].der = (unsigned char *)p; ents[nents].derlen = (int)(e - p); /* PEM body, decoded on demand */
            ents[nents].subj = sc; ents[nents].subjlen = sl; nents++;
        }
        p = e + 25;
    }
    return nents; /* buf intentionally kept: entries point into it */
}
static X509 *decode_ent(struct ent *en) {
    char *b = malloc(en->derlen + 1); int bl = 0, pad = 0;
    for (int i = 0; i < en->derlen; i++) { char c = ((char *)en->der)[i]; if (c > ' ') { b[bl++] = c; if (c == '=') pad++; } }
    unsigned char *d = malloc(bl);
    int dl = EVP_DecodeBlock(d, (unsigned char *)b, bl) - pad;
    const unsigned char *q = d;
    X509 *x = dl > 0 ? d2i_X509(NULL, &q, dl) : NULL;
    free(b); free(d);
    return x;
}
static int lazy_get_by_subject(X509_LOOKUP *lu, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret) {
    if (type != X509_LU_X509) return 0;
    const unsigned char *nd; size_t nl;
    if (!X509_NAME_get0_der((X509_NAME *)name, &nd, &nl)) return 0;
    X509_STORE *st = X509_LOOKUP_get_store(lu); X509 *found = NULL;
    for (int i = 0; i < nents; i++) {
        if ((size_t)ents[i].subjlen != nl || memcmp(ents[i].subj, nd, nl) != 0) continue;
        X509 *x = decode_ent(&ents[i]);
        if (!x) continue;
        /* byte-equal DER may still differ from canonical compare; library re-checks issuer/signature anyway */
        X509_STORE_add_cert(st, x);
        if (!found) found = x; else X509_free(x);
    }
    if (!found) return 0;
    int ok = X509_OBJECT_set1_X509(ret, found);
    X509_free(found);
    return ok;
}

static const char *envor(const char *k, const char *d) { const char *v = getenv(k); return v ? v : d; }

static int do_conn(SSL_CTX *ctx, SSL_SESSION **sess, int idx) {
    int fd = tcp_connect(h_port());
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, h_host());
    SSL_set1_host(ssl, h_host());
    if (*sess) SSL_set_session(ssl, *sess);
    if (SSL_connect(ssl) != 1) { fprintf(stderr, "connect %d failed, verify=%s\n", idx, X509_verify_cert_error_string(SSL_get_verify_result(ssl))); ERR_print_errors_fp(stderr); exit(3); }
    if (SSL_get_verify_result(ssl) != X509_V_OK) { fprintf(stderr, "verify failed\n"); exit(3); }
    if (SSL_write(ssl, h_req, h_reqlen) != h_reqlen) { fprintf(stderr, "write failed\n"); exit(3); }
    char buf[1024]; int n, tot = 0;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) tot += n;
    if (getenv("VERBOSE")) fprintf(stderr, "conn %d: %s %s group=%s reused=%d resp=%d\n", idx, SSL_get_version(ssl), SSL_get_cipher(ssl),
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
        SSL_get0_group_name(ssl),
#else
        "?",
#endif
        SSL_session_reused(ssl), tot);
    if (idx > 0 && !SSL_session_reused(ssl)) { fprintf(stderr, "conn %d not resumed\n", idx); exit(4); }
    SSL_SESSION *ns = SSL_get1_session(ssl);
    if (ns) { SSL_SESSION_free(*sess); *sess = ns; }
    SSL_shutdown(ssl); SSL_free(ssl); close(fd);
    return tot;
}

int main(void) {
    stage("premain");
    build_req();
    const char *trust = envor("TRUST", "file");
    uint64_t initopts = getenv("NOCONF") ? OPENSSL_INIT_NO_LOAD_CONFIG : OPENSSL_INIT_LOAD_CONFIG;
    if (getenv("NOSTRINGS")) initopts |= OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS;
    OPENSSL_init_ssl(initopts, NULL);
    OSSL_LIB_CTX *lctx = NULL;
    if (getenv("OWNLIBCTX")) { lctx = OSSL_LIB_CTX_new(); OSSL_PROVIDER_load(lctx, "default"); }
    SSL_CTX *ctx = SSL_CTX_new_ex(lctx, getenv("PROPQ"), TLS_client_method());
    if (!ctx) { ERR_print_errors_fp(stderr); return 1; }
    stage("ctx_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_security_level(ctx, 2);
    if (getenv("SUITES")) SSL_CTX_set_ciphersuites(ctx, getenv("SUITES"));
    if (getenv("GROUPS") && !SSL_CTX_set1_groups_list(ctx, getenv("GROUPS"))) { ERR_print_errors_fp(stderr); return 1; }
    if (getenv("SIGALGS")) SSL_CTX_set1_sigalgs_list(ctx, getenv("SIGALGS"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    stage("ctx_cfg");
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (!strcmp(trust, "file")) {            /* eager: decode the whole bundle */
        if (!X509_STORE_load_file(store, getenv("SSL_CERT_FILE"))) { ERR_print_errors_fp(stderr); return 1; }
    } else if (!strcmp(trust, "default")) {  /* SSL_CERT_FILE (eager) + SSL_CERT_DIR (lazy) */
        SSL_CTX_set_default_verify_paths(ctx);
    } else if (!strcmp(trust, "dir")) {      /* lazy: hashed directory (c_rehash) */
        if (!X509_STORE_load_path(store, getenv("SSL_CERT_DIR"))) { ERR_print_errors_fp(stderr); return 1; }
    } else if (!strcmp(trust, "lazyfile")) { /* lazy: custom by-subject lookup over the single bundle file */
        int n = index_bundle(getenv("SSL_CERT_FILE"));
        if (getenv("VERBOSE")) fprintf(stderr, "indexed %d certs\n", n);
        X509_LOOKUP_METHOD *m = X509_LOOKUP_meth_new("lazy-bundle");
        X509_LOOKUP_meth_set_get_by_subject(m, lazy_get_by_subject);
        X509_STORE_add_lookup(store, m);
    }
    stage("trust");
    SSL_SESSION *sess = NULL;
    do_conn(ctx, &sess, 0);
    stage("full_hs");
    if (!getenv("NORESUME")) {  /* NORESUME=1: the start-up alone (one verified handshake) */
        do_conn(ctx, &sess, 1);
        do_conn(ctx, &sess, 2);
        stage("resume2");
    }
    SSL_SESSION_free(sess);
    SSL_CTX_free(ctx);
    return 0;
}
