#pragma once

namespace ovra::http {

// The texts of OpenSSL's errors beyond its TLS layer's own: the library names ("SSL routines")
// and the reasons of the certificate, key, encoding and cipher code. The client starts OpenSSL
// without them (loading them is some 0.7 million instructions of every cold start, for texts
// that only a failure reads) and calls this before it writes the first error of the library.
// Safe from any thread; the texts are loaded once.
void loadTlsErrorTexts();

}  // namespace ovra::http
