// The signed manifest, versions and the single check.
#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "updater/internal.h"

namespace orva::updater {

// Decides whether there is a release to install and proves that its manifest is genuine before
// using it. checkOnce parses the running version, has fetchManifest download the manifest and its
// signature, and passes the verified result to install. verifyManifest checks the signature over
// the raw bytes and decodes the JSON only after a key matches. The client and user agent chosen
// for the manifest travel with it, so the installer is requested in the same way.
constexpr auto jsonFields(jsonx::Tag<FileInfo>) {
  return jsonx::fields(jsonx::field("url", &FileInfo::url), jsonx::field("sha256", &FileInfo::sha256),
                       jsonx::field("size", &FileInfo::size));
}
constexpr auto jsonFields(jsonx::Tag<Manifest>) {
  return jsonx::fields(jsonx::field("version", &Manifest::version), jsonx::field("files", &Manifest::files));
}

namespace {

Error invalidVersion() { return Error("invalid version"); }

}  // namespace

std::string Version::text() const {
  std::vector<std::string> texts;
  for (auto n : parts) texts.push_back(std::to_string(n));
  return joinWith(texts, ".");
}

Result<Version> parseVersion(std::string_view text) {
  auto pieces = splitOn(trimSpace(text), ".");
  if (pieces.empty() || pieces.size() > 4) return fail(invalidVersion());
  Version v;
  for (auto p : pieces) {
    // The six-digit cap keeps each number at or below 999999, so the sum below cannot overflow. An
    // empty piece, as in "1..2", is refused rather than read as 0.
    if (p.empty() || p.size() > 6) return fail(invalidVersion());
    std::int64_t n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return fail(invalidVersion());
      n = n * 10 + (c - '0');
    }
    v.parts.push_back(n);
  }
  return v;
}

// Numeric, not textual: 1.10 is above 1.9 because 10 > 9, and 1.2 equals 1.2.0 because the missing
// third number is read as 0.
int compareVersions(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < std::max(a.parts.size(), b.parts.size()); ++i) {
    std::int64_t x = i < a.parts.size() ? a.parts[i] : 0;
    std::int64_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool isNewer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  return va && vb && compareVersions(*va, *vb) > 0;
}

Result<Manifest> verifyManifest(std::string_view manifest, std::string_view signature,
                                const std::vector<std::string>& publicKeys) {
  auto sig = base64Decode(trimSpace(signature));
  if (!sig || sig->size() != kEd25519SignatureSize) return fail("manifest signature: malformed");
  for (const auto& key : publicKeys) {
    // A key of the wrong length is passed over, so one bad entry does not keep the others from
    // being tried.
    if (key.size() != kEd25519PublicKeySize) continue;
    if (!ed25519Verify(key, *sig, manifest)) continue;
    // Only bytes signed by a trusted key are ever parsed.
    Manifest m;
    // Once a key has matched, a decoding failure is final; the remaining keys are not tried, as
    // the bytes would be the same.
    if (auto st = jsonx::unmarshal(manifest, m); !st) return fail(Error::wrap("manifest", st.error()));
    return m;
  }
  return fail("manifest signature: verification failed");
}

std::vector<std::string> decodePublicKeys(std::string_view list) {
  std::vector<std::string> keys;
  // Bad entries vanish without an error. If none is left, the empty list makes fetchManifest
  // report that the updater is not configured.
  for (auto entry : splitOn(list, ";")) {
    auto key = base64Decode(trimSpace(entry));
    if (key && key->size() == kEd25519PublicKeySize) keys.push_back(std::move(*key));
  }
  return keys;
}

Result<FetchedManifest> fetchManifest(const ContextPtr& ctx, const Options& o) {
  if (o.publicKeys.empty() || o.manifestURL.empty()) {
    return fail("updater is not configured (no public key / manifest URL)");
  }
  if (auto st = requireHTTPS(o.manifestURL); !st) return fail(st.error());
  FetchedManifest out;
  out.client = o.httpClient ? o.httpClient : newHTTPClient();
  out.userAgent = fmt::format("RUDORuduReader/{} ({})", o.currentVersion, kPlatform);
  auto body = fetch(ctx, *out.client, o.manifestURL, out.userAgent, kManifestLimit);
  if (!body) return fail(Error::wrap("fetch manifest", body.error()));
  auto sig = fetch(ctx, *out.client, o.manifestURL + ".sig", out.userAgent, kSignatureLimit);
  if (!sig) return fail(Error::wrap("fetch signature", sig.error()));
  // Passes the body exactly as received, since the signature covers every byte; trimming it first
  // would break verification.
  auto m = verifyManifest(*body, *sig, o.publicKeys);
  if (!m) return fail(m.error());
  out.manifest = std::move(*m);
  return out;
}

Result<bool> checkOnce(const ContextPtr& ctx, const Options& o) {
  // Tested before any request, so a disabled updater makes no network traffic; the result is
  // false, not an error.
  if (!o.disableFile.empty() && !o.manual && fileExists(o.disableFile)) return false;
  // Parsed before fetching: without a comparable current version no release could be judged newer,
  // so the check fails early.
  auto current = parseVersion(o.currentVersion);
  if (!current) return fail(Error::wrap("current version " + quote(o.currentVersion), current.error()));
  auto fetched = fetchManifest(ctx, o);
  if (!fetched) return fail(fetched.error());
  return install(ctx, fetched->manifest.version, fetched->manifest.files, *current, *fetched->client, o,
                 fetched->userAgent);
}

}  // namespace orva::updater
