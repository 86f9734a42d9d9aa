// The command shell: the Runner that holds one process's arguments and streams, picks a
// command group by the first word and turns the outcome into an exit status.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent.h"
#include "app/env_files.h"
#include "app/helpers.h"
#include "app/output.h"
#include "app/review_choices.h"
#include "base/error.h"
#include "base/streams.h"
#include "cli/flags.h"
#include "prompt/session.h"

namespace quillsafe::store {
class Repository;
struct AccessRequestEntry;
struct AutomationCredentialGrant;
}  // namespace quillsafe::store

namespace quillsafe::app {

using Args = cli::Args;

class Runner;
struct providerFamily;

// The flags of hygiene suppress, as given.
struct HygieneSuppressionFlags {
  std::string code;
  std::string environment;
  std::string key;
  std::string reason;
  std::string expiresAt;
  std::string expiresIn;
};

// A command handler: a Runner method taking the arguments after its command word.
using Handler = Error (Runner::*)(const Args& args);

// One row of a command table. Row order is the order of menus and help listings; the name is
// also the menu option's value.
struct CommandRow {
  std::string_view Name;
  std::string_view Description;
  Handler Run = nullptr;
};

// A mistaken word and the hint its unknown-command error carries.
struct CommandHint {
  std::string_view Word;
  std::string_view Hint;
};

// A command group with sub-commands, run by Runner::runGroup.
struct CommandGroup {
  std::string_view Words;  // "env", "env file": used in the unknown-command error
  std::string_view Label;  // the menu label when no sub-command is given
  std::string_view Usage;  // the first line of the group help
  std::span<const CommandRow> Commands;
  std::span<const CommandRow> Hidden = {};  // dispatched, but not listed or offered
  std::span<const CommandHint> Hints = {};
};

class Runner {
 public:
  // inFd and outFd are the descriptors behind in and out, or -1 when the streams are not
  // operating-system files. args[0] is the program name as invoked.
  Runner(Args args, Input& in, Output& out, Output& errOut, int inFd = -1, int outFd = -1);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Run dispatches on the command word; an error is for printRunError.
  Error Run();

  // Interactive is true only when standard input and output are both terminals. Decided on
  // first use and then kept.
  bool Interactive();

 private:
  friend class RunnerTestPeer;            // the unit tests drive runGroup with their own tables
  friend class HelpersTestPeer;           // and the shared helpers on an interactive runner
  friend class SuppressionInputTestPeer;  // and the suppress commands' inputs
  friend class AgentTestPeer;             // and the adoption questions

  // Root dispatch and help.
  static std::span<const CommandRow> rootCommands();
  Error dispatch(std::string_view word, const Args& rest);
  void printRootHelp();

  // Shared by every command group (the help / menu / dispatch convention).
  Error runGroup(const CommandGroup& group, const Args& args);
  void printGroupHelp(const CommandGroup& group);
  Result<std::string> selectCommand(std::string_view label, std::span<const CommandRow> table);
  prompt::Session& prompts();
  // progress reports the steps of a long command on errOut when enabled and interactive.
  ProgressReporter progress(bool enabled);

  // Shared command helpers (helpers.cpp). Each resolves a value from what was given, else
  // from a question when the run is interactive, else from a default; without a terminal a
  // missing value is an error naming the flag to pass. Prompt errors (a cancelled question)
  // come back unchanged.
  Result<std::string> selectEnvironmentWithLabel(std::string_view given, std::string_view label,
                                                 std::string_view flagName,
                                                 const store::Repository& repo);
  Result<std::string> selectEnvironmentExcept(std::string_view given, std::string_view exclude,
                                              std::string_view label, std::string_view flagName,
                                              const store::Repository& repo);
  // selectDevice offers the devices of listDevices, this machine's own only when it is the
  // only one, and returns the chosen id.
  Result<std::string> selectDevice(std::string_view given, const store::Repository& repo,
                                   const DeviceLister& listDevices);
  Result<std::string> selectChoice(std::string_view label, const std::vector<std::string>& choices,
                                   std::string_view given, std::string_view def,
                                   std::string_view flagName);
  Result<std::string> askOptional(std::string_view question, std::string_view given);
  Result<std::string> askWithSpacing(std::string_view question, std::string_view given,
                                     std::string_view def, std::string_view flagName, bool spacing);
  Result<bool> confirm(std::string_view question, bool assumeYes);
  Result<std::string> maybePromptValueChangeReason(std::string_view reason, bool jsonOutput,
                                                   bool changed);
  // The inputs the suppress commands share (suppression_input.cpp). resolveSuppressionExpiration
  // returns the expiry to record: expiresAt as given, else now plus the age expiresIn, else, when
  // interactive, a number of days asked for; empty means never.
  Result<std::string> resolveSuppressionExpiration(std::string_view expiresAt,
                                                   std::string_view expiresIn);
  // resolveSuppressionReason is the given reason, trimmed, else the optional question.
  Result<std::string> resolveSuppressionReason(std::string_view given);

  // requireProtectedEnvironmentAccess asks the local user to confirm before values of a
  // production-like environment are decrypted (not for the automation credential).
  Error requireProtectedEnvironmentAccess(std::string_view environment, std::string_view action,
                                          const store::Repository& repo);

  // Groups not yet part of this build.
  Error unavailable(std::string_view command);

  // setup
  Error runSetup(const Args& args);
  // status
  Error runStatus(const Args& args);
  // adopt
  Error runAdopt(const Args& args);
  Result<AdoptSelection> resolveAdoptSectionSelection(bool all, std::string_view sections, bool yes,
                                                      bool ci);
  Result<AdoptSelection> promptAdoptSections();
  // env (env.cpp: dispatch, push, sync, pull; env_file.cpp: env file save; env_files.cpp:
  // shared helpers; env_seed.cpp: seeding)
  Error runEnv(const Args& args);
  Error runEnvPush(const Args& args);
  Error runEnvSync(const Args& args);
  Error runEnvPushWithMode(const Args& args, bool sync);
  Error runEnvPull(const Args& args);
  Error runEnvFile(const Args& args);
  Error runEnvFileSave(const Args& args);
  Error pullEnvironmentFile(const EnvPullRequest& request);
  // writeEnvironmentFile is the pull without outputs; written is filled whenever the file was
  // written, also when recording the event then failed.
  Error writeEnvironmentFile(const EnvPullRequest& request, EnvFileWrite& written);
  Result<SeedResult> seedEnvironment(std::string_view name, std::string_view sourceEnvironment,
                                     std::string_view sourceFile, std::string_view mode,
                                     std::string_view reason, store::Repository& repo);
  Result<std::string> selectSeedMode(std::string_view label, std::string_view current);
  // env list, create, duplicate, rename, delete, layout and clean (env_manage.cpp)
  Error runEnvList(const Args& args);
  Error runEnvCreate(const Args& args);
  Error runEnvDuplicate(const Args& args);
  Error runEnvRename(const Args& args);
  Error runEnvDelete(const Args& args);
  Error runEnvLayout(const Args& args);
  Error runEnvLayoutGenerate(const Args& args);
  Error runEnvClean(const Args& args);
  // chooseEnvironmentType is the given type trimmed, else empty without a terminal (the store
  // decides), else a menu preselecting the type the name implies; askedCustom tells that the
  // custom type was typed in.
  Result<std::string> chooseEnvironmentType(std::string_view given, std::string_view name,
                                            std::string_view label, bool& askedCustom);
  // env diff and env history (env_history.cpp)
  Error runEnvDiff(const Args& args);
  Error runEnvHistory(const Args& args);
  // var (var.cpp: dispatch, push, pull, promote, delete, status, context; var_annotation.cpp:
  // the annotation commands)
  Error runVar(const Args& args);
  Error runVarPush(const Args& args);
  Error runVarPull(const Args& args);
  Error runVarPromote(const Args& args);
  Error runVarDelete(const Args& args);
  Error runVarStatus(const Args& args);
  Error runVarEnable(const Args& args);
  Error runVarDisable(const Args& args);
  // implied is the target of the command word (true: disabled), none for status.
  Error runVarStatusWithTarget(const Args& args, std::optional<bool> implied);
  Error runVarContext(const Args& args);
  Error runVarAnnotation(const Args& args);
  Error runVarAnnotationList(const Args& args);
  Error runVarAnnotationSet(const Args& args);
  Error runVarAnnotationRemove(const Args& args);
  // The key pickers of the var group. selectVariableKey takes a given key as it is, else offers
  // the stored keys; selectVariableKeyForPush normalises a given key, else offers the stored
  // keys (unless skipList) and "New variable"; askManualVariableKey asks until the dotenv key
  // formatter accepts the answer; selectKeyFromValues offers the keys of a file;
  // selectAnnotationKey offers the keys with metadata and, when allowNew, "New key".
  Result<std::string> selectVariableKey(std::string_view given, std::string_view environment,
                                        store::Repository& repo);
  Result<std::string> selectVariableKeyForPush(std::string_view given, std::string_view environment,
                                               bool skipList, store::Repository& repo);
  Result<std::string> askManualVariableKey();
  Result<std::string> selectKeyFromValues(std::string_view given,
                                          const std::vector<std::string>& keys,
                                          std::string_view label);
  Result<std::string> selectAnnotationKey(std::string_view given, std::string_view environment,
                                          bool allowNew, store::Repository& repo);
  // env run and env shell (env_run.cpp)
  Error runEnvRun(const Args& args);
  Error runEnvShell(const Args& args);
  // runCommandWithEnvironment reads the environment, checks it when strict, and runs command
  // with the values injected; the child's non-zero exit comes back as a ChildExit error.
  Error runCommandWithEnvironment(std::string_view environment,
                                  const std::vector<std::string>& keys, bool inherit, bool mask,
                                  bool strict, const std::vector<std::string>& command,
                                  store::Repository& repo);
  // (env run: further declarations of env_run.cpp go here)
  // runWithVariables is runCommandWithEnvironment on variables already read.
  Error runWithVariables(std::string_view environment,
                         const std::map<std::string, domain::Variable>& variables,
                         const std::vector<std::string>& keys, bool inherit, bool mask, bool strict,
                         const std::vector<std::string>& command, store::Repository& repo);
  // runChildCommand runs command in the foreground with exactly env; with mask, both output
  // streams pass through their own masking writer over maskValues.
  Error runChildCommand(const std::vector<std::string>& command, std::vector<std::string> env,
                        bool mask, const std::vector<std::string>& maskValues);
  // The questions of an env run without a command: the command (an argument list), and the
  // keys to inject (empty: all).
  Result<std::vector<std::string>> askEnvRunCommand(std::string_view environment,
                                                    bool productionLike, std::string_view root);
  Result<std::vector<std::string>> askEnvRunOnly(
      const std::map<std::string, domain::Variable>& variables);
  Result<bool> askEnvRunOption(std::string_view question, bool defaultYes);
  // validate (validate.cpp)
  Error runValidate(const Args& args);
  // schema (schema.cpp)
  Error runSchema(const Args& args);
  Error runSchemaFile(const Args& args);
  Error runSchemaFileSave(const Args& args);
  Error runSchemaFileDelete(const Args& args);
  Error runSchemaRuleGroup(const Args& args);
  Error runSchemaRuleAdd(const Args& args);
  Error runSchemaRuleRemove(const Args& args);
  Error runSchemaRuleUpdate(const Args& args);
  Error runSchemaKeyGroup(const Args& args);
  Error runSchemaKeyRemove(const Args& args);
  Error runSchemaKeyRename(const Args& args);
  // runSchemaRule and runSchemaKey load the --file rules, make every selection, apply the
  // sub-command, drop keys left without rules and write the file.
  Error runSchemaRule(std::string_view subcommand, const Args& args);
  Error runSchemaKey(std::string_view subcommand, const Args& args);
  Result<std::string> selectSchemaFile(std::string_view root);
  // selectSchemaKey offers keys (and a new key when allowNew); flagName is the flag that names
  // the key when there is no terminal.
  Result<std::string> selectSchemaKey(std::string_view given, const std::vector<std::string>& keys,
                                      bool allowNew, std::string_view flagName);
  Result<std::string> selectExistingSchemaRule(std::string_view given, std::string_view flagName,
                                               std::string_view key,
                                               const std::vector<std::string>& rules);
  Result<std::string> selectSchemaRule(std::string_view given, std::string_view flagName);
  // review and scan
  Error runReview(const Args& args);
  Error runScan(const Args& args);
  // (review.cpp: the review and scan reports, their suppress commands and the pre-commit hook)
  Error runReviewRun(const Args& args);
  Error runReviewSuppress(const Args& args);
  Error runScanRun(const Args& args);
  Error runScanSuppress(const Args& args);
  Error installReviewHook(bool force);
  // selectSuppressionChoice lets the user pick one of choices; nothing when there are none.
  Result<std::optional<SuppressionChoice>> selectSuppressionChoice(
      const std::vector<SuppressionChoice>& choices);
  // deploy (deploy.cpp)
  Error runDeploy(const Args& args);
  Error runDeployWrite(const Args& args);
  Error runDeployProvider(std::string_view target, const Args& args);
  // The provider targets (deploy_providers.cpp): one flow, the family's table row.
  Error runDeployCloud(const Args& args);
  Error runDeployForge(const Args& args);
  Error runDeployVapor(const Args& args);
  Error runDeployFamily(const providerFamily& family, const Args& args);
  std::string defaultDeployTarget(const Args& args);
  void printDeploySuccess(const store::PullResult& result, std::string_view device,
                          std::string_view source);
  // example (example.cpp)
  Error runExample(const Args& args);
  Error runExampleGenerate(const Args& args);
  // maybePromptGenerateExample offers, when offer is set, the run interactive and not quiet, to
  // update .env.example for every environment, and generates it on yes.
  Error maybePromptGenerateExample(bool offer, bool prune, bool quiet, store::Repository& repo);
  // hygiene (hygiene.cpp; the report itself is hygiene_report.cpp)
  Error runHygiene(const Args& args);
  Error runHygieneReport(const Args& args);
  Error runHygieneRotate(const Args& args);
  Error runHygieneRotation(const Args& args);
  Error runHygieneRotationList(const Args& args);
  Error runHygieneRotationSet(const Args& args);
  Error runHygieneRotationRemove(const Args& args);
  Error runHygieneSuppress(const Args& args);
  Result<store::CreateSuppressionInput> resolveHygieneSuppressionInput(
      const HygieneSuppressionFlags& given, store::Repository& repo);
  // askRuleVariableKey asks for a key by hand until the dotenv key formatter accepts it.
  Result<std::string> askRuleVariableKey();
  // agent
  Error runAgent(const Args& args);
  Error runAgentInstructions(const Args& args);
  Error runAgentCapabilities(const Args& args);
  Error runAgentInit(const Args& args);
  // access, also called device (access.cpp: dispatch, join, share, revoke, leave, delete,
  // cleanup; access_views.cpp: status, list, approvers, grants, matrix)
  Error runAccess(const Args& args);
  // accessGroupWord is the word the user typed for the group: access or device.
  std::string accessGroupWord() const;
  void printDeviceHelp(const CommandGroup& group);
  Error runDeviceJoin(const Args& args);
  Error runDeviceShare(const Args& args);
  Error runDeviceRevoke(const Args& args);
  Error runDeviceLeave(const Args& args);
  Error runDeviceDelete(const Args& args);
  Error runDeviceCleanup(const Args& args);
  // access export and import (access_backup.cpp): the identity backup
  Error runDeviceExport(const Args& args);
  Error runDeviceImport(const Args& args);
  Error runDeviceStatus(const Args& args);
  Error runDeviceList(const Args& args);
  Error runDeviceApprovers(const Args& args);
  Error runDeviceGrants(const Args& args);
  Error runDeviceMatrix(const Args& args);
  // completion (completion.cpp): the scripts and the engine they call; __manual
  // (manual.cpp): the manual page
  Error runCompletion(const Args& args);
  Error runCompleteWords(const Args& args);
  Error runManual(const Args& args);
  // git (git.cpp): git setup and the hidden diff and merge drivers git calls back
  Error runGit(const Args& args);
  Error runGitSetup(const Args& args);
  Error runGitTextconv(const Args& args);
  Error runGitMerge(const Args& args);
  // selectAccessTarget is the first positional argument, else given (--device-id), else the
  // device menu.
  Result<std::string> selectAccessTarget(const Args& positional, std::string_view given,
                                         const store::Repository& repo);
  // selectShareEnvironment is given when set, else "all" without a terminal, else a menu of
  // "all" and the environments.
  Result<std::string> selectShareEnvironment(std::string_view given, const store::Repository& repo);
  void printJoinNextSteps(const domain::DeviceRecord& device, const store::Repository& repo);
  // access requests (access_requests.cpp)
  Error runDeviceRequests(const Args& args);
  Error runDeviceRequestsList(const Args& args);
  Error runDeviceRequestsCreate(const Args& args);
  Error runDeviceRequestsApprove(const Args& args);
  Error runDeviceRequestsDeny(const Args& args);
  Error runDeviceRequestsReview(const Args& args, std::string_view action);
  Error reviewAccessRequestFromList(store::Repository& repo,
                                    const std::vector<store::AccessRequestEntry>& entries);
  // selectAccessRequest is the given id trimmed, else a menu of the pending requests of other
  // devices.
  Result<std::string> selectAccessRequest(std::string_view given, std::string_view action,
                                          store::Repository& repo);
  // access create (access_create.cpp)
  Error runDeviceCreate(const Args& args);
  Error runAutomationCredentialCreate(const Args& args, std::string_view defaultKind,
                                      std::string_view flagSetName);
  Result<std::vector<store::AutomationCredentialGrant>> resolveCredentialGrants(
      const std::vector<std::string>& given, const store::Repository& repo);

  Args args_;
  Input& in_;
  Output& out_;
  Output& errOut_;
  int inFd_;
  int outFd_;
  std::optional<bool> interactive_;
  std::optional<prompt::Session> prompts_;  // built on the first prompt
};

// NewRunner builds the Runner of one process.
Runner NewRunner(Args args, Input& in, Output& out, Output& errOut, int inFd = -1, int outFd = -1);

// Run builds the Runner, runs it and returns the process exit status.
int Run(Args args, Input& in, Output& out, Output& errOut, int inFd = -1, int outFd = -1);

// printRunError writes at most one line for a failed run to errOut and returns the exit
// status: 130 with "Canceled." for a cancelled prompt, 0 for a flag help request, a child's
// own status for a child exit anywhere in the chain, else 1 with "Error: <message>".
int printRunError(const Error& err, Output& errOut);

// printCommandDescriptions writes the aligned "  name  description" listing of a table.
void printCommandDescriptions(Output& out, std::span<const CommandRow> table);

}  // namespace quillsafe::app
