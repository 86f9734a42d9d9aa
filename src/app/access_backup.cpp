// access export and access import: this device's identity for the project, backed up to a
// file sealed under a passphrase and restored from it; and the warning status shows while the
// project's only owner has no such backup.
#include <string>

#include <fmt/format.h>

#include "app/helpers.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "store/identity_backup.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

constexpr std::string_view kPassphraseLabel = "Backup passphrase";

}  // namespace

void printIdentityBackupWarning(Output& out, store::Repository& repo) {
  Result<bool> warnNeeded = store::SoleOwnerWithoutBackup(repo);
  // The warning is advice: a policy that cannot be read is reported by the commands that use it.
  if (!warnNeeded || !*warnNeeded) return;
  out << '\n'
      << warn(
             "Warning: this device is the project's only owner and its identity has no "
             "backup; losing this machine would lose control of the project. Run `quillsafe "
             "access export --file <file>` and keep the file safe.")
      << '\n';
}

Error Runner::runDeviceExport(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " export", errOut_);
  std::string file;
  flags.String(&file, "file", "", "Backup file to write (mode 0600)");
  Result<Args> rest = cli::Parse(flags, args, {});
  if (!rest) return rest.Err();
  if (TrimSpace(file).empty()) return Errorf("pass --file");

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  // A passphrase never comes from a flag or a pipe, where it would be seen or kept.
  if (!Interactive()) return Errorf("access export asks for the backup passphrase on a terminal");
  Result<std::string> passphrase = prompts().Secret(kPassphraseLabel);
  if (!passphrase) return passphrase.Err();
  if (passphrase->empty()) return Errorf("the backup passphrase must not be empty");
  Result<std::string> again = prompts().Secret("Repeat the backup passphrase");
  if (!again) return again.Err();
  if (*again != *passphrase) return Errorf("the passphrases do not match");

  Result<std::string> written = store::ExportIdentity(*repo, file, *passphrase);
  if (!written) return written.Err();
  out_ << success(fmt::format("Exported this device's identity to {}.", terminalSafeText(*written)))
       << '\n'
       << warn("Keep the file and its passphrase apart: together they act as this device.") << '\n'
       << "Restore it with `quillsafe access import --file <file>`.\n";
  return {};
}

Error Runner::runDeviceImport(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " import", errOut_);
  std::string file;
  bool force = false;
  flags.String(&file, "file", "", "Backup file written by access export");
  flags.Bool(&force, "force", false, "Replace this machine's identity for the project");
  Result<Args> rest = cli::Parse(flags, args, {"force"});
  if (!rest) return rest.Err();
  if (TrimSpace(file).empty()) return Errorf("pass --file");

  Result<store::Repository> repo = store::OpenProject("");
  if (!repo) return repo.Err();
  if (!Interactive()) return Errorf("access import asks for the backup passphrase on a terminal");
  Result<std::string> passphrase = prompts().Secret(kPassphraseLabel);
  if (!passphrase) return passphrase.Err();

  Result<domain::LocalIdentityRecord> identity =
      store::ImportIdentity(*repo, file, *passphrase, force);
  if (!identity) return identity.Err();
  out_ << success(fmt::format("Imported the identity of device {} for {}.",
                              terminalSafeText(identity->deviceId),
                              terminalSafeText(repo->Manifest.name)))
       << '\n';
  return {};
}

}  // namespace quillsafe::app
