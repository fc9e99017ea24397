#!/usr/bin/env bash
# The include check: clean on the checkout's own sources, and on a small tree
# with planted includes it names each one that points up (and only those).
set -euo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes.sh"
"$check"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plant() { mkdir -p "$work/$(dirname "$1")"; printf '#include "%s"\n' "$2" >"$work/$1"; }
# Each pointing up: must be named.
plant Support/A.cpp Setup.Core/Zip/Extractor.h
plant Setup.Platform/B.cpp Orvantis.Common/Zip/ZipReader.h
plant Setup.Core/Zip/C.cpp Setup.Core/Install/InstallRootLock.h
plant Setup.Core/Serialization/Records/D.h Setup.Core/Serialization/SetupJsonContext.h
plant Setup.Core/Install/E.cpp Setup.Core/Install/Uninstall/InstanceUninstaller.h
plant Setup.Core/Install/Uninstall/F.cpp Setup.Core/Install/Deploy/FrameworkDeployer.h
plant Setup.Core/Install/Framework/G.cpp Setup.Core/Install/Manifest/InstallManifestWriter.h
plant Setup.Core/Install/H.cpp Setup.Core/Input/InstallationOptions.h
plant Setup.Core/Input/N.cpp Setup.Core/Services/InstallerOrchestrator.h
# Each pointing down: must pass.
plant Setup.Core/Install/Deploy/I.cpp Setup.Core/Install/Framework/FrameworkOptions.h
plant Setup.Core/Install/Uninstall/J.cpp Setup.Core/Install/Manifest/InstallManifestWriter.h
plant Setup.Core/Install/Manifest/K.cpp Setup.Core/Install/InstanceTreeFiles.h
plant Setup.Core/Services/L.cpp Setup.Core/Install/Deploy/FrameworkDeployer.h
plant Setup.Bootstrapper/M.cpp Setup.Core/Input/InstallationOptions.h
plant Setup.Core/Services/O.cpp Setup.Core/Input/PortPlanner.h

set +e
out=$("$check" "$work")
rc=$?
set -e
[[ $rc == 1 ]] || { echo "expected exit 1, got $rc"; exit 1; }
named=$(sed -n 's|^\([^:]*\):.*|\1|p' <<<"$out" | sort | tr '\n' ' ')
want="Setup.Core/Input/N.cpp Setup.Core/Install/E.cpp Setup.Core/Install/Framework/G.cpp Setup.Core/Install/H.cpp Setup.Core/Install/Uninstall/F.cpp Setup.Core/Serialization/Records/D.h Setup.Core/Zip/C.cpp Setup.Platform/B.cpp Support/A.cpp "
[[ "$named" == "$want" ]] || { printf 'named:    %s\nexpected: %s\n%s\n' "$named" "$want" "$out"; exit 1; }
