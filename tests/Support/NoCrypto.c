/* A "libcrypto.so.3" without libcrypto's functions: the CryptoAPI tests put its folder first on
   the library path of a child process, which then runs as on a machine that lacks libcrypto. */
int hx_no_crypto_here = 0;
