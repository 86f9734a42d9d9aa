// The requests sub-group of the access commands: a joined device asks for a role, and a device
// with grant authority reviews pending requests, from a list on a terminal or by id in scripts.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/access_output.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "app/write_lock.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "prompt/session.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Both words name the approve and deny actions passed to runDeviceRequestsReview and label the
// choices in the interactive review prompt, so comparing either an action or a prompt answer
// against kDeny selects the deny path.
constexpr std::string_view kApprove = "approve";
constexpr std::string_view kDeny = "deny";

}  // namespace

// Dispatches the four request subcommands through runGroup; the group word comes from
// accessGroupWord(), so the usage line and each subcommand's flag-set name carry the same prefix.
Error Runner::runDeviceRequests(const Args& args) {
  static constexpr CommandRow kRequestCommands[] = {
      {"list", "List pending access requests", &Runner::runDeviceRequestsList},
      {"create", "Create an access request", &Runner::runDeviceRequestsCreate},
      {"approve", "Approve an access request", &Runner::runDeviceRequestsApprove},
      {"deny", "Deny an access request", &Runner::runDeviceRequestsDeny},
  };
  const std::string words = accessGroupWord() + " requests";
  const std::string usage =
      fmt::format("Usage: quillsafe {} <list|create|approve|deny> [options]", words);
  return runGroup({words, "Select an access request command", usage, kRequestCommands}, args);
}

// JSON output returns before any prompt, so scripts never enter a review. On a terminal with at
// least one valid request, the listing turns into a review, and that path does not print the
// ignored entries; otherwise the table is written, followed by any ignored entries.
Error Runner::runDeviceRequestsList(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " requests list", errOut_);
  bool all = false;
  bool json = false;
  flags.Bool(&all, "all", false, "Include reviewed and already granted requests");
  flags.Bool(&json, "json", false, "Print access requests as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"all", "json"});
  if (!rest) return rest.Err();

  // Opening without an identity lets a machine that has not joined yet list requests; any open
  // error other than the missing identity still fails the command.
  Result<store::Repository> repo = openWithOptionalIdentity();
  if (!repo) return repo.Err();
  Result<store::AccessRequestList> list = repo->ListAccessRequests(all);
  if (!list) return list.Err();
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*list)));

  if (Interactive() && !list->valid.empty()) {
    // Reviewing needs this machine's identity, so the project is opened again with it; when that
    // fails, the table is still printed before the error is returned, so the requests are shown
    // either way.
    Result<store::Repository> reviewer = store::Open("");
    if (!reviewer) {
      printAccessRequestRows(out_, list->valid, false);
      return reviewer.Err();
    }
    return reviewAccessRequestFromList(*reviewer, list->valid);
  }
  printAccessRequestRows(out_, list->valid, false);
  if (!list->invalid.empty()) {
    out_ << '\n';
    printIgnoredAccessRequests(out_, list->invalid, "");
  }
  return {};
}

// Own requests are offered too, so the whole pending list is visible, but choosing one only prints
// a warning and returns without error. The chosen option value is matched back to an entry by
// request id. The user then approves, denies with an optional reason, or cancels, which returns
// success and changes nothing.
Error Runner::reviewAccessRequestFromList(store::Repository& repo,
                                          const std::vector<store::AccessRequestEntry>& entries) {
  const std::vector<prompt::SelectOption> options =
      accessRequestSelectOptions(entries, repo.DeviceID(), true);
  if (options.empty()) {
    out_ << warn("No pending access requests.") << '\n';
    return {};
  }
  Result<std::string> chosen = prompts().SelectOptions("Select an access request", options, 0);
  if (!chosen) return chosen.Err();
  auto entry =
      std::find_if(entries.begin(), entries.end(),
                   [&](const store::AccessRequestEntry& e) { return e.request.id == *chosen; });
  // Reports an option value that names no listed entry as an error instead of dereferencing end().
  if (entry == entries.end()) return Errorf("access request {} was not found", Quote(*chosen));
  if (entry->request.requesterDeviceId == repo.DeviceID()) {
    out_ << warn(
                "This request was created by this device. Another device with grant access needs "
                "to approve or deny it.")
         << '\n';
    return {};
  }
  Result<std::string> action = prompts().SelectWithHelp(
      prompt::kHelpLine, "Review request",
      {std::string(kApprove), std::string(kDeny), std::string("cancel")}, 0);
  if (!action) return action.Err();
  if (*action == "cancel") return {};
  std::string reason;
  if (*action == kDeny) {
    Result<std::string> asked = askOptional("Reason", "");
    if (!asked) return asked.Err();
    reason = *asked;
  }
  // reason stays empty for an approval because it is only asked for on the deny path.
  Result<store::AccessRequestReviewResult> result =
      *action == kDeny ? repo.DenyAccessRequest(entry->request.id, reason)
                       : repo.ApproveAccessRequest(entry->request.id);
  if (!result) return result.Err();
  printAccessRequestReviewResult(out_, *result);
  return {};
}

// The write lock is taken before the project is opened, and its object stays in scope until
// return, so the request is created while it is held. A missing flag is resolved in turn: the
// environment through selectShareEnvironment, the role through selectChoice with reader as the
// default, and the reason through askOptional seeded with --reason.
Error Runner::runDeviceRequestsCreate(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " requests create", errOut_);
  std::string envName;
  std::string role;
  std::string reason;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name or all");
  flags.String(&role, "role", "", "Requested role: reader, writer, grantor, owner");
  flags.String(&reason, "reason", "", "Reason for the request");
  flags.Bool(&json, "json", false, "Print access request as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment = selectShareEnvironment(envName, *repo);
  if (!environment) return environment.Err();
  Result<std::string> chosenRole =
      selectChoice("Select requested access",
                   {std::string(store::kRoleReader), std::string(store::kRoleWriter),
                    std::string(store::kRoleGrantor), std::string(store::kRoleOwner)},
                   role, store::kRoleReader, "role");
  if (!chosenRole) return chosenRole.Err();
  Result<std::string> why = askOptional("Reason", reason);
  if (!why) return why.Err();
  Result<store::AccessRequestResult> result =
      repo->CreateAccessRequest(*environment, *chosenRole, *why);
  if (!result) return result.Err();
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*result)));

  // The id is cleaned for the terminal first and then cut, so the 18-byte limit counts cleaned
  // bytes; a 40-byte id prints as its first 18 bytes followed by "...".
  const std::string shortId = accessShortID(terminalSafeText(result->requestId), false);
  // The store reports the outcome by state: an already existing request, a role already held, or
  // anything else, which is treated as newly created. The detail table below is printed in all
  // three cases.
  if (result->state == "existing") {
    out_ << warn(fmt::format("Access request {} already exists.", shortId)) << '\n';
  } else if (result->state == "already_granted") {
    out_ << success(fmt::format("This device already has {} access for {}.",
                                terminalSafeText(result->role),
                                terminalSafeText(result->environment)))
         << '\n';
  } else {
    out_ << success(fmt::format("Created access request {}.", shortId)) << '\n';
  }
  printAccessDetailRows(out_, {{"Device", accessDeviceDisplayDevice(result->device, false)},
                               {"Environment", result->environment},
                               {"Role", result->role},
                               {"Request file", result->requestPath}});
  return {};
}

// Approve and deny share one implementation and differ only in the action word.
Error Runner::runDeviceRequestsApprove(const Args& args) {
  return runDeviceRequestsReview(args, kApprove);
}

Error Runner::runDeviceRequestsDeny(const Args& args) {
  return runDeviceRequestsReview(args, kDeny);
}

// Runs the same steps for approve and deny: parse flags, take the write lock, open with the
// identity, settle the request id, ask for a reason only on a denial, then review and print JSON
// or the result text.
Error Runner::runDeviceRequestsReview(const Args& args, std::string_view action) {
  cli::FlagSet flags(fmt::format("{} requests {}", accessGroupWord(), action), errOut_);
  std::string requestId;
  std::string reason;
  bool json = false;
  flags.String(&requestId, "request-id", "", "Request ID to review");
  flags.String(&reason, "reason", "", "Review reason");
  flags.Bool(&json, "json", false, "Print review result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  // A positional id takes precedence over --request-id, and only the first positional is used.
  const std::string given = rest->empty() ? requestId : (*rest)[0];

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> id = selectAccessRequest(given, action, *repo);
  if (!id) return id.Err();
  // An approval stores no reason, so none is asked for.
  std::string why;
  if (action == kDeny) {
    Result<std::string> asked = askOptional("Reason", reason);
    if (!asked) return asked.Err();
    why = *asked;
  }
  Result<store::AccessRequestReviewResult> result =
      action == kDeny ? repo->DenyAccessRequest(*id, why) : repo->ApproveAccessRequest(*id);
  if (!result) return result.Err();
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*result)));
  printAccessRequestReviewResult(out_, *result);
  return {};
}

// A non-blank id is returned trimmed without checking that it exists, which leaves that check to
// the review call. Without one, scripts get an error. On a terminal, the user picks from pending
// requests (passing false excludes reviewed ones), with this device's own requests left out
// because another device must review them.
Result<std::string> Runner::selectAccessRequest(std::string_view given, std::string_view action,
                                                store::Repository& repo) {
  const std::string_view trimmed = TrimSpace(given);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!Interactive()) return Errorf("pass --request-id");
  Result<store::AccessRequestList> list = repo.ListAccessRequests(false);
  if (!list) return list.Err();
  const std::vector<prompt::SelectOption> options =
      accessRequestSelectOptions(list->valid, repo.DeviceID(), false);
  // With nothing to offer, the error distinguishes a list holding only this device's own requests
  // from one with no pending requests at all.
  if (options.empty()) {
    const bool own = std::any_of(list->valid.begin(), list->valid.end(),
                                 [&](const store::AccessRequestEntry& e) {
                                   return e.request.requesterDeviceId == repo.DeviceID();
                                 });
    if (own) {
      return Errorf(
          "only pending requests from this device are available; another device with grant "
          "access must approve or deny them");
    }
    return Errorf("no pending access requests from other devices are available to {}", action);
  }
  return prompts().SelectOptions(fmt::format("Select access request to {}", action), options, 0);
}

}  // namespace quillsafe::app
