/* A "libcurl.so.4" without libcurl's functions: the WinINet tests put its folder first on the
   library path of a child process, which then runs as on a machine that lacks libcurl. */
int hx_no_curl_here = 0;
