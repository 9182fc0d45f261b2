/*
 * Runs the release key generator and signing tool as separate programs and feeds their results to
 * the updater's own decoding and verification, so the two sides can't drift apart in format.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "updater/tls_server.h"
#include "updater/updater.h"

namespace orva::updater {
namespace {

TEST(ReleaseTools, KeygenAndSignProduceWhatTheUpdaterVerifies) {
  testing::TempDir dir;
  const std::string keyFile = dir.file("signing.pem");
  auto keygen = platform::runAndWait(ORVA_RELEASE_KEYGEN, {keyFile});
  ASSERT_TRUE(keygen);
  ASSERT_EQ(keygen->exitCode, 0) << keygen->output;
  struct stat st;
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The tool prints the public key in the form the updater's key list takes; the line end has to
  // be trimmed first.
  auto keys = decodePublicKeys(trimSpace(keygen->output));
  ASSERT_EQ(keys.size(), 1u) << keygen->output;

  // An existing private key is never overwritten.
  auto again = platform::runAndWait(ORVA_RELEASE_KEYGEN, {keyFile});
  ASSERT_TRUE(again);
  // The signing below uses this same file with the key printed first, so a replaced key would also
  // show there.
  EXPECT_NE(again->exitCode, 0);

  const std::string manifestFile = dir.file("latest.json");
  const std::string manifest =
      "{\n  \"version\": \"1.8.0\",\n  \"files\": {\"linux\": {\"url\": \"https://h/i\", \"sha256\": \"" +
      std::string(64, 'a') + "\", \"size\": 10}}\n}\n";
  ASSERT_TRUE(writeFileAtomic(manifestFile, manifest));
  auto sign = platform::runAndWait(ORVA_RELEASE_SIGN, {keyFile, manifestFile});
  ASSERT_TRUE(sign);
  ASSERT_EQ(sign->exitCode, 0) << sign->output;
  auto sig = readFile(manifestFile + ".sig");
  ASSERT_TRUE(sig);

  // Verifies against the text in memory: the tool must sign the file's bytes as they are, line
  // breaks included.
  auto m = verifyManifest(manifest, *sig, keys);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.8.0");
  EXPECT_EQ(m->files.at("linux").size, 10);
  EXPECT_FALSE(verifyManifest(manifest + " ", *sig, keys));

  // A file that is not a JSON object is not signed.
  ASSERT_TRUE(writeFileAtomic(dir.file("broken.json"), "{\"version\":"));
  auto bad = platform::runAndWait(ORVA_RELEASE_SIGN, {keyFile, dir.file("broken.json")});
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->exitCode, 0);
  // A refusal must leave no signature file behind.
  EXPECT_FALSE(fileExists(dir.file("broken.json.sig")));
}

}  // namespace
}  // namespace orva::updater
