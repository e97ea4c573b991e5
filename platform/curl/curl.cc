// libcurl is opened on first use instead of at start-up. With the libraries
// of every protocol it was built for (TLS, Kerberos, LDAP, SSH, RTMP, IDN,
// PSL) it is about thirty shared objects, whose loading and relocation cost
// more than all the rest of a one-shot command, and most runs never make a
// request. The definitions below stand in for libcurl's own, so callers use
// the ordinary API; the first call opens libcurl and binds every entry.

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "base/must.h"

namespace {

constexpr char kLibrary[] = "libcurl.so.4";

using Callback = void (*)();

struct Api {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  const char* (*easyStrerror)(CURLcode);
  CURLSH* (*shareInit)();
  CURLSHcode (*shareSetopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*shareCleanup)(CURLSH*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  void (*free)(void*);
  CURLU* (*url)();
  void (*urlCleanup)(CURLU*);
  CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
};

template <class F>
void bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (fn == nullptr) nuvra::MustFail(std::string("cannot find ") + name + " in " + kLibrary);
}

Api load() {
  // Global, so that the library's own dependencies resolve as they would
  // had the executable linked it.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) nuvra::MustFail(std::string("cannot load ") + kLibrary + ": " + ::dlerror());
  Api a{};
  bind(lib, "curl_global_init", a.globalInit);
  bind(lib, "curl_easy_init", a.easyInit);
  bind(lib, "curl_easy_cleanup", a.easyCleanup);
  bind(lib, "curl_easy_perform", a.easyPerform);
  bind(lib, "curl_easy_setopt", a.easySetopt);
  bind(lib, "curl_easy_getinfo", a.easyGetinfo);
  bind(lib, "curl_easy_strerror", a.easyStrerror);
  bind(lib, "curl_share_init", a.shareInit);
  bind(lib, "curl_share_setopt", a.shareSetopt);
  bind(lib, "curl_share_cleanup", a.shareCleanup);
  bind(lib, "curl_slist_append", a.slistAppend);
  bind(lib, "curl_slist_free_all", a.slistFreeAll);
  bind(lib, "curl_free", a.free);
  bind(lib, "curl_url", a.url);
  bind(lib, "curl_url_cleanup", a.urlCleanup);
  bind(lib, "curl_url_get", a.urlGet);
  bind(lib, "curl_url_set", a.urlSet);
  return a;
}

const Api& api() {
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().globalInit(flags); }
CURL* curl_easy_init() { return api().easyInit(); }
void curl_easy_cleanup(CURL* curl) { api().easyCleanup(curl); }
CURLcode curl_easy_perform(CURL* curl) { return api().easyPerform(curl); }
const char* curl_easy_strerror(CURLcode code) { return api().easyStrerror(code); }

// The one argument after the option is read with the type that the
// option's number range stands for, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easySetopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api().easySetopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = api().easySetopt(curl, option, va_arg(ap, Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api().easySetopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().easySetopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return api().easyGetinfo(curl, info, out);
}

CURLSH* curl_share_init() { return api().shareInit(); }
CURLSHcode curl_share_cleanup(CURLSH* share) { return api().shareCleanup(share); }

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = api().shareSetopt(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = api().shareSetopt(share, option, va_arg(ap, Callback));
      break;
    default:
      rc = api().shareSetopt(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().slistAppend(list, text);
}
void curl_slist_free_all(curl_slist* list) { api().slistFreeAll(list); }
void curl_free(void* p) { api().free(p); }

CURLU* curl_url() { return api().url(); }
void curl_url_cleanup(CURLU* url) { api().urlCleanup(url); }
CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  return api().urlGet(url, what, part, flags);
}
CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  return api().urlSet(url, what, part, flags);
}

}  // extern "C"
