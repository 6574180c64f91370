#include "trust_store.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <mutex>

namespace velk::http {
namespace {

// What tells a changed bundle from the one read: an update replaces the file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

X509_STORE* load(const std::string& path) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (X509_STORE_load_file(store, path.c_str()) != 1) {
    ERR_clear_error();
    X509_STORE_free(store);
    return nullptr;
  }
  // As libcurl sets up a store of its own: a chain may end at any trusted
  // certificate, intermediate or root, and trusted ones are preferred.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

X509_STORE* shared_trust_store(const std::string& path) {
  static std::mutex mutex;
  static X509_STORE* store = nullptr;  // kept for the life of the process
  static FileIdentity read_from;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  const FileIdentity now{st.st_dev, st.st_ino, st.st_size, st.st_mtim};

  std::lock_guard lock(mutex);
  if (!store || !(now == read_from)) {
    X509_STORE* fresh = load(path);
    if (!fresh) return nullptr;  // an unreadable bundle trusts nothing, not the old contents
    if (store) X509_STORE_free(store);  // connections still using it hold their own references
    store = fresh;
    read_from = now;
  }
  X509_STORE_up_ref(store);
  return store;
}

}  // namespace velk::http
