// Small argument, path, label and time helpers shared by the command handlers. The helpers that
// resolve a value from a flag, a question or a default are Runner methods (app/runner.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/streams.h"
#include "cli/flags.h"
#include "domain/records.h"

namespace quillsafe::store {
class Repository;
}  // namespace quillsafe::store

namespace quillsafe::app {

// DeviceLister reads the project's device records in the store's order; selectDevice calls it
// only when it is about to show the device menu.
using DeviceLister = std::function<Result<std::vector<domain::DeviceRecord>>()>;

// deviceLabel is "name (platform, id)", or "name (id)" without a platform: name and platform
// cleaned for the terminal and trimmed, an empty name shown as "Unnamed device", an id longer
// than 18 bytes cut to 18 bytes and "...".
std::string deviceLabel(const domain::DeviceRecord& device);

// statusDeviceName is the cleaned, trimmed device name, or "Unnamed device" when empty;
// statusDevicePlatform the cleaned, trimmed platform, or "-" when empty.
std::string statusDeviceName(const domain::DeviceRecord& device);
std::string statusDevicePlatform(const domain::DeviceRecord& device);

// isHelpWord tells the words that ask a command for its help: -h, help and --help.
bool isHelpWord(std::string_view word);

// hasFlag tells a flag given on the command line from its default: true when an argument is
// --name or -name, or starts with --name= or -name=.
bool hasFlag(const cli::Args& args, std::string_view name);

// parsePositiveInt returns the whole decimal number (zero or greater) in text, else def.
int parsePositiveInt(std::string_view text, int def);

// parseAgeThreshold reads an age such as 90d, 1.5d, 90 (days) or 72h, 90m, 1h30m (hours,
// minutes and seconds), lower-cased and trimmed; blank or "0" is zero. A bad day count fails
// with "invalid day duration %q", anything else unreadable with "invalid duration %q".
Result<std::chrono::nanoseconds> parseAgeThreshold(std::string_view text);

// printPromptAnswer echoes a choice made in a menu so that it stays visible after the menu is
// cleared: the question in yellow, a space when the trimmed question ends with "?" and ": "
// otherwise, the answer in green and a newline.
void printPromptAnswer(Output& out, std::string_view question, std::string_view answer);

// repoFilePath resolves a path given by the user against the project root: an absolute path is
// returned unchanged, any other is joined to root and cleaned.
std::string repoFilePath(std::string_view root, std::string_view path);

// printIdentityBackupWarning warns on out, after a blank line, while this device is the project's
// only owner and has made no identity backup (access_backup.cpp).
void printIdentityBackupWarning(Output& out, store::Repository& repo);

// shellQuote puts text in single quotes for /bin/sh.
std::string shellQuote(std::string_view text);

// historyTimeDisplay shows a stored RFC 3339 time in the local zone as
// "2026-03-01 09:30 PM CET"; a blank text is "-", any other text is shown as it is.
// envListLastUpdatedDisplay is the same display for the environment list.
std::string historyTimeDisplay(std::string_view stored);
std::string envListLastUpdatedDisplay(std::string_view stored);

}  // namespace quillsafe::app
