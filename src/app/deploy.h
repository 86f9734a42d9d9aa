// Deploy targets and the identity lines every deploy report shows.
#pragma once

#include <string>
#include <string_view>

#include "base/streams.h"
#include "store/repository.h"

namespace quillsafe::app {

// The canonical deploy target names.
inline constexpr std::string_view kDeployLocal = "local";
inline constexpr std::string_view kDeployForge = "laravel-forge";
inline constexpr std::string_view kDeployVapor = "laravel-vapor";
inline constexpr std::string_view kDeployCloud = "laravel-cloud";

// normalizeDeployTarget maps an accepted spelling (any case, surrounding white space ignored)
// to its canonical target; anything else gives an empty text.
std::string normalizeDeployTarget(std::string_view given);

// deployIdentityDisplay: the identity's name (or "Unnamed device") and the device id in
// parentheses when there is one.
std::string deployIdentityDisplay(const store::Repository& repo);
// deployIdentitySource: "QUILLSAFE_CI_TOKEN" when the identity came from an automation
// credential, else empty.
std::string deployIdentitySource(const store::Repository& repo);

// printDeployDetail writes one detail line of a deploy report: the label and ":" in yellow, a
// space and the value.
void printDeployDetail(Output& out, std::string_view label, std::string_view value);

}  // namespace quillsafe::app
