// trust_cert add|remove <certificate.pem>: puts the certificate into the root store or takes it out
// again, for the updater tests' https server (WinHTTP trusts that store only). A program of its own,
// run before and after the tests: a process's chain engine reads the root store once, so a
// certificate the test program added itself would not be trusted by it. The store is the local
// machine's on Windows (the current user's would ask the user in a window first); under Wine the
// current user's, as Wine's chain engine does not read the local machine's root store.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "support/wine.h"

namespace {

int failed(const std::string& what) {
  std::fprintf(stderr, "trust_cert: %s (error %lu)\n", what.c_str(), ::GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orva;
  const std::string action = argc == 3 ? argv[1] : "";
  if (action != "add" && action != "remove") {
    std::fprintf(stderr, "usage: trust_cert add|remove <certificate.pem>\n");
    return 2;
  }
  auto pem = readFile(argv[2]);
  if (!pem) return failed(pem.error().message());
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  auto from = pem->find(begin), to = pem->find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return failed("not a PEM certificate");
  std::string base64;
  for (char c : pem->substr(from + begin.size(), to - from - begin.size())) {
    if (c != '\r' && c != '\n') base64.push_back(c);
  }
  auto der = base64Decode(base64);
  if (!der) return failed("not a PEM certificate");

  const DWORD location = test::underWine() ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE;
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"Root");
  if (!store) return failed("open the root store");
  PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der->data()),
                                                        static_cast<DWORD>(der->size()));
  if (!cert) return failed("read the certificate");
  bool ok = true;
  if (action == "add") {
    ok = ::CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  } else if (PCCERT_CONTEXT found =
                 ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr)) {
    ok = ::CertDeleteCertificateFromStore(found) != FALSE;  // frees found
  }
  // Wine keeps a registry store's changes in memory until a commit.
  if (ok) ok = ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
  ::CertFreeCertificateContext(cert);
  ::CertCloseStore(store, 0);
  return ok ? 0 : failed(action + " the certificate");
}
