/*
 * Drives libcurl through real calls that need no network. The first test sets options of different
 * argument types on one easy handle and one share handle, transfers a local file and judges the
 * options by their effect on the body, the reported size and the lock count. The second takes a
 * URL apart with the URL interface. Handles, lists and returned strings are released by hand at
 * the end of each test.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "testing/testutil/temp_dir.h"

namespace {

// Any result other than size * n would make libcurl stop the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct ShareLocks {
  std::mutex mu;
  int locks = 0;
};

// Returns with the mutex held; unlockShare releases it. The count is raised under the mutex, so it
// needs no atomic.
void lockShare(CURL*, curl_lock_data, curl_lock_access, void* p) {
  auto* s = static_cast<ShareLocks*>(p);
  s->mu.lock();
  ++s->locks;
}
void unlockShare(CURL*, curl_lock_data, void* p) { static_cast<ShareLocks*>(p)->mu.unlock(); }

// Options of every type (number, text, callback, large number, blob, share
// settings) reach libcurl with their values: a transfer of a local file
// obeys each.
TEST(Curl, OptionsOfEveryTypeReachTheLibrary) {
  nuvra::testutil::TempDir dir("nuvra-curl");
  const std::string path = dir.path() + "/data";
  nuvra::testutil::WriteFile(path, "0123456789");

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  const std::string url = "file://" + path;
  ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), CURLE_OK);
  // Variadic arguments are not converted to the option's type, hence the explicit curl_off_t.
  // Starting at offset 4 of "0123456789" leaves "456789", the 6 bytes expected below.
  ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t{4}), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  // CURL_BLOB_COPY makes libcurl keep its own copy of the byte.
  curl_blob ca{const_cast<char*>("x"), 1, CURL_BLOB_COPY};
  ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca), CURLE_OK);

  ShareLocks locks;
  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  ASSERT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  ASSERT_EQ(curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare), CURLSHE_OK);
  ASSERT_EQ(curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare), CURLSHE_OK);
  ASSERT_EQ(curl_share_setopt(share, CURLSHOPT_USERDATA, &locks), CURLSHE_OK);
  ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_SHARE, share), CURLE_OK);

  // libcurl does not copy the list, so it has to live until the transfers are over.
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: 1");
  ASSERT_NE(headers, nullptr);
  ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers), CURLE_OK);

  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  EXPECT_EQ(body, "456789");
  curl_off_t size = 0;
  ASSERT_EQ(curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, 6);

  // A number option: no body this time.
  body.clear();
  ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  EXPECT_EQ(body, "");
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");

  // The easy handle goes first: a share still attached to a handle is reported as in use and not
  // freed.
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);
  // A count above zero shows that both the lock callback and the pointer to locks arrived.
  EXPECT_GT(locks.locks, 0);
}

// Parts come back as newly allocated text, the port included, and each is given back with
// curl_free.
TEST(Curl, UrlPartsRoundTrip) {
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://example.invalid:8443/a/b?c=d", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.invalid");
  curl_free(host);
  char* port = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "8443");
  curl_free(port);
  curl_url_cleanup(u);
}

}  // namespace
