// Debian's civetweb 1.15 loads OpenSSL by the names "libssl.so" and
// "libcrypto.so" and looks up OpenSSL 1.1's SSL_get_peer_certificate, which
// OpenSSL 3 names SSL_get1_peer_certificate: without it every TLS
// connection calls a null pointer. This library, loaded first, answers to
// the name "libssl.so" (its soname), brings the real one in as a dependency
// and adds the old name. Built once as each name, the other without the
// function.

#include <openssl/ssl.h>

#ifdef TQ84_SHIM_SSL
#undef SSL_get_peer_certificate
extern "C" X509 *SSL_get_peer_certificate(const SSL *s);
extern "C" X509 *SSL_get_peer_certificate(const SSL *s)
{
    return SSL_get1_peer_certificate(s);
}
#endif
