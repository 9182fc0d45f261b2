/*
 * Checks how web origins are brought to one normal form and how ReaderOrigins uses that form to
 * admit or refuse a site. An origin is admitted if it is built in or was allowed by the clinic; a
 * refused one goes into a short list, from which allow() takes it out again. Allowed origins are
 * stored through appconfig, so the tests point ProgramData at a temporary folder and build a
 * second object to stand for a restart.
 */
#include "service/reader_origins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "appconfig/appconfig.h"
#include "base/files.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orva::service {
namespace {

// Scheme and host are lower-cased, and path, query and outer spaces dropped. A port is dropped
// only when it is the default of its own scheme: 443 goes from https but stays with http. A port
// that is empty, 0, above 65535 or not a number makes the whole text invalid.
TEST(NormalOriginTest, Cases) {
  struct Case {
    const char* text;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"https://app.clinic.example", "https://app.clinic.example"},
      {"  HTTPS://App.Clinic.Example/patients?id=1 ", "https://app.clinic.example"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"https://clinic.example:443", "https://clinic.example"},
      {"http://clinic.example:80", "http://clinic.example"},
      {"http://clinic.example:443", "http://clinic.example:443"},
      {"null", ""},
      {"", ""},
      {"file:///home/x.html", ""},
      {"ftp://clinic.example", ""},
      {"clinic.example", ""},
      {"https://", ""},
      {"https://user@clinic.example", ""},
      {"https://clinic.example:", ""},
      {"https://clinic.example:0", ""},
      {"https://clinic.example:65536", ""},
      {"https://clinic.example:8x", ""},
      {"https://clinic example", ""},
      {"https://[]:80", ""},
      {"https://[::1]x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalOrigin(c.text).value_or(""), c.want) << c.text;
  }
}

class ReaderOriginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test::TempDir::create("origins");
    ASSERT_TRUE(dir);
    // Kept in a member because the folder has to outlive SetUp; the local TempDir ends with it.
    dir_ = std::make_unique<test::TempDir>(std::move(*dir));
    programData_.emplace("ProgramData", dir_->path());
  }
  // The variable is restored while the folder still exists; dir_ is destroyed later, with the
  // fixture.
  void TearDown() override { programData_.reset(); }
  // The second text is no origin and has to be dropped from the built-in list, which the size
  // check on allowed() relies on.
  ReaderOrigins make() { return ReaderOrigins({"https://app.clinic.example", "not an origin"}, platform::Fs::system(), clock_); }

  test::FakeClock clock_;
  std::unique_ptr<test::TempDir> dir_;
  std::optional<test::ScopedEnv> programData_;
};

TEST_F(ReaderOriginsTest, RemembersTheLastTwentyRefusalsLatestFirstWithTheirCounts) {
  ReaderOrigins o = make();
  EXPECT_TRUE(o.admit("https://app.clinic.example"));
  for (int i = 0; i < 25; ++i) {
    clock_.advance(std::chrono::seconds(1));
    EXPECT_FALSE(o.admit(fmt::format("https://site{}.example", i)));
  }
  clock_.advance(std::chrono::seconds(1));
  // A repeat raises the count and moves the entry to the front instead of adding a second one.
  EXPECT_FALSE(o.admit("https://site10.example"));
  EXPECT_FALSE(o.admit(std::string(500, 'x')));

  auto refused = o.refused();
  ASSERT_EQ(refused.size(), ReaderOrigins::kMaxRefused);
  EXPECT_EQ(refused[0].origin, std::string(200, 'x')) << "a long header is kept cut short";
  EXPECT_EQ(refused[1].origin, "https://site10.example");
  EXPECT_EQ(refused[1].count, 2);
  // The clock did not move between the last two refusals, so both carry the same time, and the
  // later call still comes first.
  EXPECT_EQ(refused[1].last, clock_.now());
  EXPECT_EQ(refused[2].origin, "https://site24.example");
  EXPECT_EQ(refused[2].count, 1);
  // The loop leaves site5 to site24, twenty entries. The repeat of site10 adds none, and the long
  // text pushes out site5, so site6 is now the oldest.
  EXPECT_EQ(refused.back().origin, "https://site6.example") << "the oldest ones fell off";
  EXPECT_EQ(o.allowed().size(), 1u) << "texts that are not origins are not trusted";
}

TEST_F(ReaderOriginsTest, AllowAndRemoveAreStoredAndRunAtOnce) {
  ReaderOrigins o = make();
  EXPECT_FALSE(o.admit("http://localhost:5173"));
  ASSERT_TRUE(o.allow("HTTP://LOCALHOST:5173/app"));
  EXPECT_TRUE(o.admit("http://localhost:5173"));
  EXPECT_TRUE(o.refused().empty()) << "an allowed origin leaves the refused list";
  EXPECT_EQ(appconfig::LoadReaderOrigins(), std::vector<std::string>{"http://localhost:5173"});
  EXPECT_TRUE(o.allow("http://localhost:5173")) << "allowing twice is no error";
  EXPECT_TRUE(o.allow("https://app.clinic.example")) << "nor is allowing a built-in one";
  // Neither the repeat nor the built-in origin was written to the file.
  EXPECT_EQ(appconfig::LoadReaderOrigins().size(), 1u);

  // A new start reads the clinic's list back.
  ReaderOrigins again = make();
  ASSERT_EQ(again.allowed().size(), 2u);
  EXPECT_TRUE(again.allowed()[0].builtIn);
  EXPECT_EQ(again.allowed()[1].origin, "http://localhost:5173");
  EXPECT_FALSE(again.allowed()[1].builtIn);

  ASSERT_TRUE(o.remove("http://localhost:5173"));
  EXPECT_FALSE(o.admit("http://localhost:5173"));
  EXPECT_TRUE(appconfig::LoadReaderOrigins().empty());
  // Removing the last origin takes its key out of the file instead of leaving an empty list; the
  // port is written although this test never saved one.
  EXPECT_EQ(readFile(appconfig::configPath()).value_or(""), "{\n  \"port\": 8008\n}\n");

  auto builtIn = o.remove("https://app.clinic.example");
  ASSERT_FALSE(builtIn);
  EXPECT_EQ(builtIn.error().message(), "https://app.clinic.example เป็นเว็บไซต์ของระบบคลินิก นำออกไม่ได้");
  auto missing = o.remove("https://never.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "https://never.example ไม่อยู่ในรายการเว็บไซต์ที่อนุญาต");
  EXPECT_FALSE(o.allow("javascript:alert(1)"));
}

TEST_F(ReaderOriginsTest, AnOriginThatCannotBeStoredIsNotAllowed) {
  ReaderOrigins o = make();
  // config.json cannot be replaced: a folder holds its name.
  ASSERT_TRUE(makeDirs(appconfig::configPath()));
  auto st = o.allow("https://new.example");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("บันทึกไฟล์ตั้งค่าไม่สำเร็จ")) << st.error().message();
  // The origin must not be admitted from memory when storing it failed, or the answer would change
  // at the next start.
  EXPECT_FALSE(o.admit("https://new.example"));
}

}  // namespace
}  // namespace orva::service
