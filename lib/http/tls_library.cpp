#include "lib/http/tls_library.h"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>

// Stand-ins take each function's type from OpenSSL's own declaration, some
// of which are deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace lib::http {
namespace {

constexpr char kLibrary[] = "libssl.so.3";  // libcrypto.so.3 comes with it

// Every OpenSSL function the program calls, with its number of arguments
// (EVP_PKEY_Q_keygen, which takes a variable list, is written out below). A
// call to one missing here binds to the library itself, which the program
// then needs at start again.
#define TLS_FUNCTIONS(X) \
  X(ASN1_IA5STRING_free, 1) X(ASN1_IA5STRING_new, 0) X(ASN1_STRING_get0_data, 1) \
  X(ASN1_STRING_length, 1) X(ASN1_STRING_set, 3) X(ASN1_TIME_set_string_X509, 2) X(BIO_ctrl, 4) \
  X(BIO_ctrl_pending, 1) X(BIO_free, 1) X(BIO_free_all, 1) X(BIO_new, 1) X(BIO_new_bio_pair, 4) \
  X(BIO_new_mem_buf, 2) X(BIO_read, 3) X(BIO_s_mem, 0) X(BIO_write, 3) X(BN_bin2bn, 3) X(BN_free, 1) \
  X(BN_to_ASN1_INTEGER, 2) X(ERR_clear_error, 0) X(ERR_error_string_n, 3) X(ERR_get_error, 0) \
  X(ERR_lib_error_string, 1) X(ERR_peek_last_error, 0) X(ERR_reason_error_string, 1) \
  X(EVP_PKEY_free, 1) X(EVP_sha256, 0) X(GENERAL_NAMES_free, 1) X(GENERAL_NAMES_new, 0) \
  X(GENERAL_NAME_free, 1) X(GENERAL_NAME_get0_value, 2) X(GENERAL_NAME_new, 0) \
  X(GENERAL_NAME_set0_value, 3) X(OPENSSL_sk_num, 1) X(OPENSSL_sk_push, 2) X(OPENSSL_sk_value, 2) \
  X(PEM_read_bio_PrivateKey, 4) X(PEM_read_bio_X509, 4) X(PEM_write_bio_PrivateKey, 7) \
  X(PEM_write_bio_X509, 2) X(RAND_bytes, 2) \
  X(SSL_CTX_clear_options, 2) X(SSL_CTX_ctrl, 4) X(SSL_CTX_free, 1) \
  X(SSL_CTX_get_default_passwd_cb_userdata, 1) X(SSL_CTX_get_ex_data, 2) X(SSL_CTX_new, 1) \
  X(SSL_CTX_set_cipher_list, 2) X(SSL_CTX_set_ciphersuites, 2) \
  X(SSL_CTX_set_default_passwd_cb_userdata, 2) X(SSL_CTX_set_ex_data, 3) X(SSL_CTX_set_options, 2) \
  X(SSL_CTX_set_security_level, 2) X(SSL_CTX_set_session_id_context, 3) X(SSL_CTX_set_timeout, 2) \
  X(SSL_CTX_use_PrivateKey, 2) X(SSL_CTX_use_certificate, 2) X(SSL_accept, 1) X(SSL_connect, 1) X(SSL_ctrl, 4) \
  X(SSL_free, 1) X(SSL_get_error, 2) X(SSL_get_ex_data, 2) X(SSL_get_shutdown, 1) X(SSL_new, 1) \
  X(SSL_read, 3) X(SSL_set_bio, 3) X(SSL_set_ex_data, 3) X(SSL_shutdown, 1) X(SSL_write, 3) \
  X(TLS_client_method, 0) X(TLS_method, 0) X(TLS_server_method, 0) X(X509V3_EXT_conf_nid, 4) \
  X(X509V3_set_ctx, 6) X(X509_EXTENSION_free, 1) X(X509_NAME_add_entry_by_txt, 7) \
  X(X509_add1_ext_i2d, 5) X(X509_add_ext, 3) X(X509_check_private_key, 2) X(X509_cmp_current_time, 1) \
  X(X509_digest, 4) X(X509_free, 1) X(X509_get0_notAfter, 1) X(X509_get_ext_d2i, 4) \
  X(X509_get_serialNumber, 1) X(X509_get_subject_name, 1) X(X509_getm_notAfter, 1) \
  X(X509_getm_notBefore, 1) X(X509_new, 0) X(X509_set_issuer_name, 2) X(X509_set_pubkey, 2) \
  X(X509_set_version, 2) X(X509_sign, 3) X(a2i_IPADDRESS, 1)

enum Slot {
#define TLS_SLOT(fn, n) k_##fn,
  TLS_FUNCTIONS(TLS_SLOT) k_EVP_PKEY_Q_keygen, kSlots
#undef TLS_SLOT
};

constexpr const char* kNames[] = {
#define TLS_NAME(fn, n) #fn,
    TLS_FUNCTIONS(TLS_NAME) "EVP_PKEY_Q_keygen",
#undef TLS_NAME
};

struct Loaded {
  std::once_flag once;
  void* fns[kSlots] = {};
  std::string failure;  // why the library could not be loaded
};

Loaded& TheLibrary() {
  static Loaded* l = new Loaded;  // used by connection threads until the process ends
  return *l;
}

// Loads the library and resolves every function; l.once held.
void Load(Loaded& l) {
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    l.failure = why != nullptr ? why : kLibrary;
    return;
  }
  for (int i = 0; i < kSlots; ++i) {
    l.fns[i] = ::dlsym(handle, kNames[i]);
    if (l.fns[i] == nullptr) l.failure = std::string(kLibrary) + " has no " + kNames[i];
  }
}

// The function in slot, the library loaded first if need be. A stand-in has
// no way to fail, so a library that cannot be loaded ends the process here;
// LoadTlsLibrary, called before any TLS work, refuses that case earlier.
void* Resolved(Slot slot) {
  Loaded& l = TheLibrary();
  std::call_once(l.once, Load, l);
  if (!l.failure.empty()) {
    std::fprintf(stderr, "OpenSSL cannot be loaded: %s\n", l.failure.c_str());
    std::abort();
  }
  return l.fns[slot];
}

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
  using Return = R;
  template <size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};

template <class F, class... A>
auto Forward(Slot slot, A... args) {
  return reinterpret_cast<F*>(Resolved(slot))(args...);
}

}  // namespace

lib::Result<void> LoadTlsLibrary() {
  Loaded& l = TheLibrary();
  std::call_once(l.once, Load, l);
  if (!l.failure.empty()) return lib::Fail("OpenSSL cannot be loaded: " + l.failure);
  return {};
}

}  // namespace lib::http

// The stand-ins, under OpenSSL's own names.
#define TLS_RET(fn) lib::http::Signature<decltype(::fn)>::Return
#define TLS_ARG(fn, i) lib::http::Signature<decltype(::fn)>::Arg<i>
#define TLS_CALL(fn, ...) lib::http::Forward<decltype(::fn)>(lib::http::k_##fn __VA_OPT__(, ) __VA_ARGS__)
#define TLS_STUB_0(fn) \
  extern "C" TLS_RET(fn) fn() { return TLS_CALL(fn); }
#define TLS_STUB_1(fn) \
  extern "C" TLS_RET(fn) fn(TLS_ARG(fn, 0) a) { return TLS_CALL(fn, a); }
#define TLS_STUB_2(fn) \
  extern "C" TLS_RET(fn) fn(TLS_ARG(fn, 0) a, TLS_ARG(fn, 1) b) { return TLS_CALL(fn, a, b); }
#define TLS_STUB_3(fn)                                                                 \
  extern "C" TLS_RET(fn) fn(TLS_ARG(fn, 0) a, TLS_ARG(fn, 1) b, TLS_ARG(fn, 2) c) { \
    return TLS_CALL(fn, a, b, c);                                                      \
  }
#define TLS_STUB_4(fn)                                                                                   \
  extern "C" TLS_RET(fn) fn(TLS_ARG(fn, 0) a, TLS_ARG(fn, 1) b, TLS_ARG(fn, 2) c, TLS_ARG(fn, 3) d) { \
    return TLS_CALL(fn, a, b, c, d);                                                                     \
  }
#define TLS_STUB_5(fn)                                                                                   \
  extern "C" TLS_RET(fn) fn(TLS_ARG(fn, 0) a, TLS_ARG(fn, 1) b, TLS_ARG(fn, 2) c, TLS_ARG(fn, 3) d, \
                            TLS_ARG(fn, 4) e) {                                                          \
    return TLS_CALL(fn, a, b, c, d, e);                                                                  \
  }
#define TLS_STUB_6(fn)                                                                                   \
  extern "C" TLS_RET(fn) fn(TLS_ARG(fn, 0) a, TLS_ARG(fn, 1) b, TLS_ARG(fn, 2) c, TLS_ARG(fn, 3) d, \
                            TLS_ARG(fn, 4) e, TLS_ARG(fn, 5) f) {                                        \
    return TLS_CALL(fn, a, b, c, d, e, f);                                                               \
  }
#define TLS_STUB_7(fn)                                                                                   \
  extern "C" TLS_RET(fn) fn(TLS_ARG(fn, 0) a, TLS_ARG(fn, 1) b, TLS_ARG(fn, 2) c, TLS_ARG(fn, 3) d, \
                            TLS_ARG(fn, 4) e, TLS_ARG(fn, 5) f, TLS_ARG(fn, 6) g) {                      \
    return TLS_CALL(fn, a, b, c, d, e, f, g);                                                            \
  }
#define TLS_STUB(fn, n) TLS_STUB_##n(fn)
TLS_FUNCTIONS(TLS_STUB)

// The key generator's extra arguments depend on the key type, as OpenSSL's
// own implementation reads them: a curve name for "EC" and "SM2", a size in
// bits for "RSA", none for the others.
extern "C" EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* ctx, const char* propq, const char* type, ...) {
  using Fn = decltype(::EVP_PKEY_Q_keygen);
  auto real = reinterpret_cast<Fn*>(lib::http::Resolved(lib::http::k_EVP_PKEY_Q_keygen));
  va_list args;
  va_start(args, type);
  EVP_PKEY* key = nullptr;
  if (std::strcmp(type, "EC") == 0 || std::strcmp(type, "SM2") == 0) {
    key = real(ctx, propq, type, va_arg(args, const char*));
  } else if (std::strcmp(type, "RSA") == 0) {
    key = real(ctx, propq, type, va_arg(args, size_t));
  } else {
    key = real(ctx, propq, type);
  }
  va_end(args);
  return key;
}
