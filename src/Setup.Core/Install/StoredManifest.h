#pragma once
// Reading a stored install manifest ("<root>/Setup/instance-<name>.json"):
// the install road, the uninstall and the settings instances share all read
// it through here.
#include <optional>
#include <string>

#include "Setup.Core/Serialization/Records/InstallManifest.h"
#include "Setup.Platform/Linux/ServiceAccount.h"

namespace Setup::Core::Install {

// The manifest at path, or none when it is missing, blank or unreadable
// (malformed, a member of the wrong kind, the literal null). A leading UTF-8
// byte order mark is skipped. Never throws. In a manifest written before
// the fill of the home of the account its install made was kept
// (serviceUserHomeFilled), the fill reads as done when the manifest is
// complete, and as not done when it is partial: every later write keeps
// what was read.
std::optional<InstallManifest> TryReadStoredManifest(const std::string& path);
// The same for a manifest's text already read (through a held descriptor).
std::optional<InstallManifest> ParseStoredManifest(std::string text);

// What of the host the manifest's install made, whatever a cut left of it:
// the installer finishes it on the next run and the uninstall takes it back.
// The service account it names is the install's when an install of it
// created the account, or when an install of it began "useradd" for it (in
// manifests written before that was recorded: when the account had no entry
// as the instance's first install began); never once a rerun recorded that
// it used the account as it found it (serviceUserUsedAsFound).
bool ServiceAccountIsInstalls(const InstallManifest& manifest);
// An install of this instance began "useradd" for the account (older
// manifests: the account had no entry as the first install began).
bool ServiceAccountBegunByInstall(const InstallManifest& manifest);
// An install of this instance began "useradd" for the account and the
// manifest does not say it ended: what there is of the account is what that
// cut run left, the installer's to take away and make again.
bool ServiceAccountAddUnfinished(const InstallManifest& manifest);
// The identity of the account the manifest's installs made, as recorded
// (members not recorded are none or blank), and its writing into a manifest
// (every member, the ones not known as null).
Setup::Platform::Linux::ServiceAccount::Identity RecordedAccountIdentity(const InstallManifest& manifest);
void RecordAccountIdentity(InstallManifest& manifest,
                           const Setup::Platform::Linux::ServiceAccount::Identity& identity);
// The nginx site is the install's when an install of it wrote the site, or
// when nothing stood at its place as the instance's first install began.
bool NginxSiteIsInstalls(const InstallManifest& manifest);

}  // namespace Setup::Core::Install
