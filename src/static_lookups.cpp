// Linked into the static executable only, in place of the C library's host and service
// lookups (the link wraps them, see CMakeLists.txt). Those would load the host's NSS modules
// at run time, built for the host's C library and not for the one linked in here. Names are
// looked up by mqtt/resolver; nothing in the agent calls these. They remain reachable only
// from library code the agent does not use (OpenSSL's BIO_lookup and BIO_gethostbyname,
// c-ares's service-name handling), which now fails instead.

#include <errno.h>
#include <netdb.h>

extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}

// Only results of getaddrinfo would be freed here, and there are none.
void __wrap_freeaddrinfo(addrinfo*) {}

hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

int __wrap_getservbyport_r(int, const char*, servent*, char*, size_t, servent** result) {
  *result = nullptr;
  return ENOENT;
}
}
