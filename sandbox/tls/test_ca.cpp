/*
 * Creates a throw-away certificate authority and a server certificate signed by it, and returns
 * the authority's certificate, the server's certificate and the server's private key as PEM text.
 * The requested names are checked and turned into subjectAltName entries first, so a bad name
 * fails before any key is generated. The authority must be complete before the server certificate
 * is built, which takes its issuer name and key identifier from it. Each certificate is signed
 * last, after its extensions are in place. OpenSSL failures come back as an Error carrying the
 * library's own reason.
 */
#include "sandbox/tls/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <string_view>

namespace mx::sandbox {
namespace {

// A deleter without state, with the OpenSSL free function as its template argument, so the owning
// pointers below need no function pointer passed to them.
template <auto fn>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    fn(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using Number = std::unique_ptr<BIGNUM, Freer<BN_free>>;

constexpr long kHour = 3600;
constexpr long kValidity = 30 * 24 * kHour;

// The reason OpenSSL gave last, for error texts.
Error sslError(std::string_view what) {
  // Takes the oldest queued entry and drops the rest, so they can't turn up in the text of a
  // later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error("test certificates: " + std::string(what) + ": " + buf);
}

bool isDnsName(std::string_view name) {
  // A wildcard is accepted only as the whole first label: "*.example.com" passes, while "a.*.com"
  // fails on the character check below.
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') {
    return false;
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return name.find("..") == std::string_view::npos;
}

// The subjectAltName entries: IP addresses as such, the rest as DNS names.
Result<Names> altNames(const std::vector<std::string>& names) {
  Names out(sk_GENERAL_NAME_new_null());
  if (!out) return sslError("names");
  for (const auto& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (!g) return sslError("names");
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str())) {
      // The entry now owns the address, and freeing the entry frees both.
      GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    } else if (isDnsName(n)) {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      if (!s || !ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()))) {
        // Not yet attached to g, so each has to be freed by itself.
        ASN1_IA5STRING_free(s);
        GENERAL_NAME_free(g);
        return sslError("names");
      }
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
    } else {
      GENERAL_NAME_free(g);
      ERR_clear_error();  // a2i_IPADDRESS's complaint
      return Error("test certificates: not a DNS name or IP address: \"" + n + "\"");
    }
    // On success the list owns g; after a failed push it is still ours to free.
    if (!sk_GENERAL_NAME_push(out.get(), g)) {
      GENERAL_NAME_free(g);
      return sslError("names");
    }
  }
  return out;
}

// Adds an extension written in OpenSSL's configuration syntax (fixed texts only).
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that "hash" and "keyid" are computed from, so the
  // subject's public key has to be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not that worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `commonName`, not yet signed; issuer null: self-issued.
Result<Cert> newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
  Cert cert(X509_new());
  Number serial(BN_new());
  // Version numbers count from zero: 2 stands for X.509 v3, which extensions require. The start
  // lies an hour back, so a client whose clock is slightly slow still accepts the certificate.
  if (!cert || !serial || !X509_set_version(cert.get(), 2) ||
      !BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kHour) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidity) ||
      !X509_set_pubkey(cert.get(), key)) {
    return sslError("certificate");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject)) {
    return sslError("certificate name");
  }
  return cert;
}

Result<std::string> pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return sslError("PEM");
  char* data = nullptr;
  // The data belongs to the BIO and goes away with it, hence the copy into a string.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<TestCertificates> makeTestCertificates(const std::vector<std::string>& names) {
  if (names.empty()) return Error("test certificates: no names to certify");
  auto sans = altNames(names);
  if (!sans.ok()) return sans.error();

  // The authority's key is not part of the result and is freed on return, so nothing further can
  // be signed with it.
  Key caKey(EVP_RSA_gen(2048));
  Key key(EVP_RSA_gen(2048));
  if (!caKey || !key) return sslError("key");

  auto ca = newCertificate(caKey.get(), "mxsandbox test authority", nullptr);
  if (!ca.ok()) return ca.error();
  X509* caCert = ca->get();
  // The path length of 0 lets the authority sign server certificates but no further authorities.
  // The signature covers the extensions, so signing comes last.
  if (!addExtension(caCert, caCert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExtension(caCert, caCert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(caCert, caCert, NID_subject_key_identifier, "hash") ||
      X509_sign(caCert, caKey.get(), EVP_sha256()) == 0) {
    return sslError("authority");
  }

  auto leaf = newCertificate(key.get(), names.front(), caCert);
  if (!leaf.ok()) return leaf.error();
  X509* cert = leaf->get();
  // "keyid:always" copies the authority's subject key identifier and fails if it has none, so that
  // extension must already be on caCert.
  if (!addExtension(cert, caCert, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert, caCert, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(cert, caCert, NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert, caCert, NID_subject_key_identifier, "hash") ||
      !addExtension(cert, caCert, NID_authority_key_identifier, "keyid:always") ||
      X509_add1_ext_i2d(cert, NID_subject_alt_name, sans->get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      X509_sign(cert, caKey.get(), EVP_sha256()) == 0) {
    return sslError("server certificate");
  }

  TestCertificates out;
  auto caPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, caCert); });
  auto certPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  auto keyPem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!caPem.ok()) return caPem.error();
  if (!certPem.ok()) return certPem.error();
  if (!keyPem.ok()) return keyPem.error();
  out.caPem = std::move(*caPem);
  out.certPem = std::move(*certPem);
  out.keyPem = std::move(*keyPem);
  return out;
}

}  // namespace mx::sandbox
