// libcurl, opened on first use. With the libraries of every protocol it was
// built for (TLS, Kerberos, LDAP, SSH, RTMP, IDN, PSL) it is about thirty
// shared objects, whose loading and relocation cost more than all the rest
// of a one-shot command, and most runs never make a request.

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "platform/dynlib/dynlib.h"

namespace {

nuvra::dynlib::Library curl("libcurl.so.4");

using Callback = void (*)();

template <class F>
F bound(const char* name) {
  return reinterpret_cast<F>(curl.Symbol(name));
}

}  // namespace

NUVRA_DYNLIB_FORWARD(curl, CURLcode, curl_global_init, (long flags), (flags))
NUVRA_DYNLIB_FORWARD(curl, CURL*, curl_easy_init, (), ())
NUVRA_DYNLIB_FORWARD(curl, void, curl_easy_cleanup, (CURL * c), (c))
NUVRA_DYNLIB_FORWARD(curl, CURLcode, curl_easy_perform, (CURL * c), (c))
NUVRA_DYNLIB_FORWARD(curl, const char*, curl_easy_strerror, (CURLcode code), (code))
NUVRA_DYNLIB_FORWARD(curl, CURLSH*, curl_share_init, (), ())
NUVRA_DYNLIB_FORWARD(curl, CURLSHcode, curl_share_cleanup, (CURLSH * s), (s))
NUVRA_DYNLIB_FORWARD(curl, curl_slist*, curl_slist_append, (curl_slist * l, const char* s), (l, s))
NUVRA_DYNLIB_FORWARD(curl, void, curl_slist_free_all, (curl_slist * l), (l))
NUVRA_DYNLIB_FORWARD(curl, void, curl_free, (void* p), (p))
NUVRA_DYNLIB_FORWARD(curl, CURLU*, curl_url, (), ())
NUVRA_DYNLIB_FORWARD(curl, void, curl_url_cleanup, (CURLU * u), (u))
NUVRA_DYNLIB_FORWARD(curl, CURLUcode, curl_url_get,
                     (CURLU * u, CURLUPart what, char** part, unsigned int flags),
                     (u, what, part, flags))
NUVRA_DYNLIB_FORWARD(curl, CURLUcode, curl_url_set,
                     (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
                     (u, what, part, flags))

extern "C" {

// The one argument after the option is read with the type that the
// option's number range stands for, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto target = bound<Setopt>("curl_easy_setopt");
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = target(c, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = target(c, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = target(c, option, va_arg(ap, Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = target(c, option, va_arg(ap, curl_off_t));
  } else {
    rc = target(c, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information comes back through a pointer.
CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  using Getinfo = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto target = bound<Getinfo>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return target(c, info, out);
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  using Setopt = CURLSHcode (*)(CURLSH*, CURLSHoption, ...);
  static const auto target = bound<Setopt>("curl_share_setopt");
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = target(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = target(share, option, va_arg(ap, Callback));
      break;
    default:
      rc = target(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

}  // extern "C"
