// The entry point: hands the process arguments and standard streams to the runner and exits
// with the status it returns.
#include <exception>
#include <string>
#include <vector>

#include "app/runner.h"
#include "base/streams.h"
#include "layout/state_directories.h"
#include "platform/hardening.h"
#include "security/verified_signatures.h"

int main(int argc, char** argv) {
  // Decrypted values and both private keys live in this process's memory: no core file may
  // hold them.
  quillsafe::platform::HardenProcess();
  // One process runs one command: the state directories it has checked for links and made stay
  // checked and made until it ends.
  const quillsafe::layout::StateDirectoryMemo stateDirectories;
  quillsafe::FdOutput out(1, quillsafe::FdOutput::Kind::Output);
  quillsafe::FdOutput errOut(2, quillsafe::FdOutput::Kind::Error, &out);
  // Reading standard input first shows what the command has asked there.
  quillsafe::FdInput in(0, &out);
  try {
    const int status =
        quillsafe::app::Run(std::vector<std::string>(argv, argv + argc), in, out, errOut, 0, 1);
    quillsafe::security::SaveVerifiedSignatures();
    return status;
  } catch (const std::exception& e) {
    // Only a failure outside every error value (out of memory) can get here.
    errOut << "Error: " << e.what() << '\n';
    return 1;
  }
}
