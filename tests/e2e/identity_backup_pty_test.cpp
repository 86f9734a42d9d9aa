// access export and access import at a terminal: the passphrase is asked hidden, the backup is
// a private file that holds no key in the clear, a wrong passphrase or a changed file is one
// clear error that writes nothing, and status warns until the only owner has a backup.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"
#include "testing/pty.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ChildResult;
using testutil::EnvChanges;
using testutil::PtyChild;

// The key derivation is made slow on purpose; on a busy machine it takes seconds.
constexpr std::chrono::seconds kSlow{120};
constexpr std::string_view kWarning = "Warning: this device is the project's only owner";
constexpr std::string_view kWrong = "Error: wrong passphrase, or the identity backup was changed";

class IdentityBackup : public testutil::ProjectTest {
 protected:
  IdentityBackup() : ProjectTest(testutil::TerminalProject("local")) {}

  // exportTo runs access export at a terminal, typing passphrase twice; returns the status.
  int exportTo(const std::string& file, const std::string& passphrase, std::string* output) {
    PtyChild child(InProject("access export --file " + file), options_.env);
    EXPECT_TRUE(child.Started());
    EXPECT_TRUE(child.WaitFor("Backup passphrase")) << child.Output();
    child.Send(passphrase + "\r");
    EXPECT_TRUE(child.WaitFor("Repeat the backup passphrase")) << child.Output();
    child.Send(passphrase + "\r");
    const int status = child.Wait(kSlow);
    *output = child.Output();
    return status;
  }

  // importFrom runs access import at a terminal with another identity store.
  int importFrom(const std::string& file, const std::string& passphrase, std::string* output) {
    EnvChanges env = options_.env;
    env.emplace_back("QUILLSAFE_KEYSTORE", dir_.Join("restored"));
    PtyChild child(InProject("access import --file " + file), env);
    EXPECT_TRUE(child.Started());
    EXPECT_TRUE(child.WaitFor("Backup passphrase")) << child.Output();
    child.Send(passphrase + "\r");
    const int status = child.Wait(kSlow);
    *output = child.Output();
    return status;
  }

  std::string identityText() const {
    return testutil::ReadAll(dir_.Join("identities") + "/" + projectId() + ".json");
  }

  std::string projectId() const {
    ChildResult got = Run({"access", "status", "--json"});
    EXPECT_EQ(got.status, 0) << got.err;
    return nlohmann::json::parse(got.out, nullptr, false)["project"].get<std::string>();
  }
};

TEST_F(IdentityBackup, ExportThenImportRestoresTheDevice) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"access", "status"}}) {
    ChildResult before = Run(args);
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_THAT(before.out, HasSubstr(kWarning));
  }
  const nlohmann::json identity = nlohmann::json::parse(identityText(), nullptr, false);
  ASSERT_TRUE(identity.is_object());

  std::string said;
  ASSERT_EQ(exportTo("backup.json", "correct horse battery", &said), 0) << said;
  EXPECT_THAT(said, HasSubstr("Exported this device's identity to " + Path("backup.json")));
  EXPECT_THAT(said, Not(HasSubstr("correct horse")));  // never echoed
  EXPECT_EQ(testutil::ModeOf(Path("backup.json")), 0600u);
  const std::string backup = testutil::ReadAll(Path("backup.json"));
  EXPECT_THAT(backup, Not(HasSubstr(identity["signingPrivateKeyB64"].get<std::string>())));
  EXPECT_THAT(backup, Not(HasSubstr(identity["encryptionPrivateKeyB64"].get<std::string>())));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"access", "status"}}) {
    ChildResult after = Run(args);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_THAT(after.out, Not(HasSubstr(kWarning)));
  }

  // A wrong passphrase and a changed file fail alike, and nothing is written.
  std::string tampered = backup;
  const std::size_t at = tampered.find("\"ciphertext\": \"") + 20;
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  testutil::WriteText(Path("tampered.json"), tampered);
  for (const auto& [file, passphrase] :
       {std::pair<std::string, std::string>{"backup.json", "wrong horse"},
        {"tampered.json", "correct horse battery"}}) {
    SCOPED_TRACE(file);
    ASSERT_NE(importFrom(file, passphrase, &said), 0) << said;
    EXPECT_THAT(said, HasSubstr(kWrong));
    EXPECT_FALSE(testutil::Exists(dir_.Join("restored")));
  }

  ASSERT_EQ(importFrom("backup.json", "correct horse battery", &said), 0) << said;
  EXPECT_THAT(said, HasSubstr("Imported the identity of device " +
                              identity["deviceId"].get<std::string>() + " for demo."));
  EXPECT_EQ(testutil::ReadAll(dir_.Join("restored") + "/" + projectId() + ".json"), identityText());
  testutil::ChildOptions restored = options_;
  restored.env.emplace_back("QUILLSAFE_KEYSTORE", dir_.Join("restored"));
  ChildResult status = testutil::RunQuillsafe({"access", "status", "--json"}, restored);
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(nlohmann::json::parse(status.out)["deviceId"], identity["deviceId"]);
}

TEST_F(IdentityBackup, ExportNeverWritesThroughALinkAndNeedsATerminal) {
  testutil::WriteText(dir_.Join("target"), "keep\n");
  ASSERT_EQ(::symlink(dir_.Join("target").c_str(), Path("link.json").c_str()), 0);
  std::string said;
  EXPECT_EQ(exportTo("link.json", "correct horse battery", &said), 1);
  EXPECT_THAT(said, HasSubstr("refusing to write through symlinked identity backup"));
  EXPECT_EQ(testutil::ReadAll(dir_.Join("target")), "keep\n");

  ChildResult piped = Run({"access", "export", "--file", "backup.json"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_THAT(piped.err, HasSubstr("asks for the backup passphrase on a terminal"));
  EXPECT_FALSE(testutil::Exists(Path("backup.json")));
}

}  // namespace
}  // namespace quillsafe
